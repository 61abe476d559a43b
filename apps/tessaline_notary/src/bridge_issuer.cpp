#include "bridge_issuer.h"

#include "bridge_answers.h"
#include "jsonline/reader.h"
#include "store_rows.h"

namespace tessaline {
namespace {

bool ends_transaction(const store::Failure& failure) {
  return failure.kind == store::Failure::Kind::Unavailable || failure.kind == store::Failure::Kind::Conflict;
}

std::string reason_of(const store::Failure& failure) {
  if (failure.kind == store::Failure::Kind::Unavailable) return "store unavailable: " + failure.message;
  return failure.message;
}

// The answers with each listed one replaced by -32603 and the reason.
template <class Answers>
std::string withdrawn(const std::string& answers, const Answers& listed, const std::string& reason) {
  std::string out;
  std::size_t kept = 0;
  for (const auto& answer : listed) {
    out.append(answers, kept, answer.begin - kept);
    const auto id = jsonline::read(answer.id);
    write_internal_error(id ? &*id : nullptr, reason, out);
    kept = answer.end;
  }
  out.append(answers, kept);
  return out;
}

}  // namespace

orsellan::Error StoreIssuer::failed(const store::Failure& failure) {
  if (!ends_transaction(failure)) return orsellan::Error{failure.message};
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
  tsa_.resume_at(*last ? **last + 1 : orsellan::TimestampAuthority::kFirstSerial);
  transaction_ = std::move(*begun);
  return transaction_.get();
}

orsellan::Result<orsellan::NotarySignature> StoreIssuer::seal(const orsellan::HexDigest& digest) {
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  orsellan::NotarySignature seal = notary_.sign_digest(digest);
  if (auto kept = (*transaction)->add_seal(seal_row(seal)); !kept) return std::unexpected(failed(kept.error()));
  return seal;
}

orsellan::Result<orsellan::TimestampToken> StoreIssuer::stamp(const orsellan::HexDigest& digest) {
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  const std::uint64_t serial = tsa_.next_serial();
  orsellan::TimestampToken token = tsa_.issue_digest(digest);
  if (auto kept = (*transaction)->add_token(token_row(token)); !kept) {
    tsa_.resume_at(serial);  // the serial was not issued after all
    return std::unexpected(failed(kept.error()));
  }
  return token;
}

void StoreIssuer::answered(std::size_t begin, std::size_t end, const jsonline::Value* id) {
  Answer answer{begin, end, {}};
  write_id(id, answer.id);
  answers_.push_back(std::move(answer));
}

void StoreIssuer::end_batch() {
  transaction_.reset();
  lost_.reset();
  answers_.clear();
}

orsellan::Result<void> StoreIssuer::commit(std::string& answers) {
  if (!lost_ && transaction_) {
    auto committed = transaction_->commit();
    if (!committed && !ends_transaction(committed.error())) {
      end_batch();
      return orsellan::fail(committed.error().message);
    }
    if (!committed) lost_ = reason_of(committed.error());
  }
  if (lost_) answers = withdrawn(answers, answers_, *lost_);
  end_batch();
  return {};
}

}  // namespace tessaline
