/*
 * Issues seals and tokens for the bridge, either from memory or into a store. With a store, the
 * first issuing request of a batch opens one write transaction that the later ones share, and
 * answers that rest on new records are noted by their byte range. The batch's commit decides
 * whether those answers stand: if the transaction was lost or fails to commit, they are rewritten
 * as internal errors before they are handed back. Ending the batch clears the transaction, the
 * loss and the noted ranges, so the next batch starts afresh.
 */
#include "bridge/bridge_issuer.h"

#include "actions/actions.h"
#include "actions/store_rows.h"
#include "actions/time_order.h"
#include "bridge/bridge_answers.h"
#include "platform/platform.h"
#include "records/reports.h"

namespace tessaline {
namespace {

// Whether a failed commit ends only the batch, not the bridge.
bool ends_batch_only(const store::Failure& failure) {
  // For these two kinds commit withdraws the batch's answers and still succeeds; for other kinds
  // it returns an error to its caller.
  return failure.kind == store::Failure::Kind::Unavailable || failure.kind == store::Failure::Kind::Conflict;
}

std::string reason_of(const store::Failure& failure) {
  if (failure.kind == store::Failure::Kind::Unavailable) return "store unavailable: " + failure.message;
  return failure.message;
}

// The answers with each listed one replaced by -32603 and the reason.
template <class Answers>
std::string withdrawn(const std::string& answers, const Answers& listed, const std::string& reason) {
  // Copies the text between the listed ranges and puts an error in place of each range. With 100
  // bytes and ranges 10 to 40 and 60 to 90, it keeps 0 to 10, 40 to 60 and 90 to 100. The ranges
  // must be ascending and must not overlap, or the subtraction below would wrap around.
  std::string out;
  std::size_t kept = 0;
  for (const auto& answer : listed) {
    out.append(answers, kept, answer.begin - kept);
    write_internal_error(answer.id, reason, out);
    kept = answer.end;
  }
  out.append(answers, kept);
  return out;
}

// A granted answer, or why there is none: a request made here is never refused
// but for the reasons an authority cannot help (its settings, the system).
orsellan::Result<attest::TimeStampAnswer> granted(std::expected<attest::TimeStampAnswer, attest::CryptoError> answer) {
  // There are two layers of failure: the call itself may fail, or it may return an answer that
  // carries a refusal. Both become an error with the same opening words.
  if (!answer) return orsellan::fail("cannot make the standard token: " + answer.error().message);
  if (answer->failure) return orsellan::fail("cannot make the standard token: " + answer->failure->text);
  return std::move(*answer);
}

std::int64_t now_ms(const StandardTokens& standard) {
  return static_cast<std::int64_t>(standard.clock->now_milliseconds());
}

}  // namespace

// Whatever failed ends the batch's transaction: a server rolls back a
// transaction in which a statement failed, so none of its records may be
// answered as kept, and the first failure is the one worth telling.
orsellan::Error StoreIssuer::failed(const store::Failure& failure) {
  // Dropping the transaction here means references to it must not be used after this call. Setting
  // lost_ makes open refuse the rest of the batch with the same reason.
  transaction_.reset();
  lost_ = reason_of(failure);
  return orsellan::Error{*lost_};
}

orsellan::Result<store::Transaction*> StoreIssuer::open() {
  if (lost_) return orsellan::fail(*lost_);
  if (transaction_) return transaction_.get();
  auto begun = store_.begin(store::Store::Mode::Write);
  if (!begun) return std::unexpected(failed(begun.error()));
  const auto last = (*begun)->last_serial();
  if (!last) return std::unexpected(failed(last.error()));
  const auto next = next_serial_after(*last);
  // This failure does not set lost_: the new transaction is dropped with the local, and the next
  // request tries to open again.
  if (!next) return std::unexpected(next.error());
  tsa_.resume_at(*next);
  // Stored only once the serials are in step with the store, so a set transaction_ is ready for
  // use.
  transaction_ = std::move(*begun);
  return transaction_.get();
}

orsellan::Result<void> StoreIssuer::seal(const orsellan::HexDigest& digest, SealRecord& record, Attest attest) {
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  notary_.seal_digest_into(digest, record.fields);
  // A record that cannot be completed fails only its own request; the transaction and earlier
  // records stay.
  if (auto made = complete_record(record, key_ids_, key_for(attest)); !made) return made;
  if (auto kept = (*transaction)->add_seal(seal_row(record.fields)); !kept) return std::unexpected(failed(kept.error()));
  issued_since_answer_ = true;
  return {};
}

orsellan::Result<void> StoreIssuer::stamp(const orsellan::HexDigest& digest, TokenRecord& record, Attest attest) {
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  // Read before issuing so that each failure below can go back to it. If serial 7 is not kept, the
  // next token takes 7 again.
  const std::uint64_t serial = tsa_.next_serial();
  record.fields = tsa_.issue_digest(digest);
  if (auto made = complete_record(record, key_ids_, key_for(attest)); !made) {
    tsa_.resume_at(serial);  // the serial was not issued after all
    return made;
  }
  // Time never runs backwards in what the store keeps.
  const auto newest = (*transaction)->newest_token();
  if (!newest) {
    tsa_.resume_at(serial);
    return std::unexpected(failed(newest.error()));
  }
  if (auto ordered = clock_not_behind(*newest, milliseconds(record.fields.epoch), true); !ordered) {
    tsa_.resume_at(serial);
    return ordered;
  }
  if (auto kept = (*transaction)->add_token(token_row(record.fields)); !kept) {
    tsa_.resume_at(serial);
    return std::unexpected(failed(kept.error()));
  }
  issued_since_answer_ = true;
  return {};
}

orsellan::Result<attest::TimeStampAnswer> MemoryIssuer::standard_stamp(const orsellan::HexDigest& digest) {
  const auto query = document_query(digest);
  if (!query) return std::unexpected(query.error());
  return granted(attest::answer(standard_.authority->identity, *query, standard_.authority->tokens,
                                [&]() -> std::expected<attest::Issue, attest::QueryFailure> {
                                  // Nothing is counted in memory, so each standard token gets a
                                  // random serial.
                                  auto serial = attest::TsaSerial::random();
                                  if (!serial) {
                                    return std::unexpected(attest::QueryFailure{attest::FailureInfo::SystemFailure,
                                                                                serial.error().message});
                                  }
                                  return attest::Issue{std::move(*serial), now_ms(standard_)};
                                }));
}

orsellan::Result<attest::TimeStampAnswer> StoreIssuer::standard_stamp(const orsellan::HexDigest& digest) {
  const auto query = document_query(digest);
  if (!query) return std::unexpected(query.error());
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  store::Transaction& t = **transaction;
  // The serial and the time are taken only for a request that is granted.
  std::optional<orsellan::Error> refused;
  std::uint64_t serial = 0;
  const std::int64_t now = now_ms(standard_);
  auto answer = granted(attest::answer(
      standard_.authority->identity, *query, standard_.authority->tokens,
      [&]() -> std::expected<attest::Issue, attest::QueryFailure> {
        const auto newest = t.newest_token();
        if (!newest) {
          refused = failed(newest.error());
          return std::unexpected(attest::QueryFailure{attest::FailureInfo::SystemFailure, "not issued"});
        }
        if (auto ordered = clock_not_behind(*newest, static_cast<std::uint64_t>(now), false); !ordered) {
          refused = ordered.error();
          return std::unexpected(attest::QueryFailure{attest::FailureInfo::TimeNotAvailable, "not issued"});
        }
        // This only reads the next serial; the counter moves after the row is added, so a failure
        // before that needs no rewind.
        serial = tsa_.next_serial();
        return attest::Issue{attest::TsaSerial::from_uint64(serial), now};
      }));
  // Checked before the answer, which in this case holds only the placeholder text "not issued" and
  // not the real reason.
  if (refused) return std::unexpected(*refused);
  if (!answer) return answer;
  if (auto kept = t.add_standard_token(store::StandardTokenRow{serial, static_cast<std::uint64_t>(now), answer->token});
      !kept) {
    return std::unexpected(failed(kept.error()));
  }
  tsa_.resume_at(serial + 1);  // the described tokens go on after it
  issued_since_answer_ = true;
  return answer;
}

void StoreIssuer::answered(std::size_t begin, std::size_t end, std::string_view id) {
  // Answers that issued nothing are not listed, so a lost batch leaves them as they were written.
  if (!issued_since_answer_) return;
  issued_since_answer_ = false;
  answers_.push_back(Answer{begin, end, std::string(id)});
}

void StoreIssuer::end_batch() {
  transaction_.reset();
  lost_.reset();
  issued_since_answer_ = false;
  answers_.clear();
}

orsellan::Result<void> StoreIssuer::commit(std::string& answers) {
  if (!lost_ && transaction_) {
    auto committed = transaction_->commit();
    // An error outside the two batch kinds leaves the answers' text untouched and is returned
    // after the state is cleared.
    if (!committed && !ends_batch_only(committed.error())) {
      end_batch();
      return orsellan::fail(committed.error().message);
    }
    if (!committed) lost_ = reason_of(committed.error());
  }
  // Covers both a loss during the batch and a commit that just failed.
  if (lost_) answers = withdrawn(answers, answers_, *lost_);
  end_batch();
  return {};
}

void DevelopmentKeyWarning::note(Attest attest, bool notary, bool tsa) {
  // Warns at most once, and only if a development key is in use. An unattested record still warns
  // when records are kept, but not otherwise.
  if (said_ || !(notary || tsa) || (attest == Attest::Never && !keeps_)) return;
  said_ = true;
  write_stderr(development_key_warning("record", notary, tsa));
}

}  // namespace tessaline
