/*
 * Carries out the commands that seal, time-stamp, propose, approve and append to the ledger, and
 * reads a proposal's status and the ledger root. A null store sends the call straight to the
 * engines in the run context; otherwise the work goes as a lambda through in_transaction, which
 * reruns it whole after a serialisation conflict. The lambdas therefore load what they build on
 * inside the transaction, before the engine acts. Described and standard tokens share one serial
 * sequence, which moves on only when a token row is added. Store errors go through from_store,
 * which records the failure kind that decides on a rerun.
 */
#include "actions/actions.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "actions/store_rows.h"
#include "actions/time_order.h"

namespace tessaline {
namespace {

using orsellan::Result;
using Mode = store::Store::Mode;

// The kind of the last store failure from_store passed on. The engines'
// error values carry a message only; in_transaction reads this to tell a
// lost serialisation conflict, worth running again, from other failures.
store::Failure::Kind last_failure_kind = store::Failure::Kind::Other;

// Turns a store result into an engine result, keeping the message and noting the kind in
// last_failure_kind. A store call in a transaction's work that skipped this would hide a conflict
// from in_transaction, and the work would not be run again.
template <class T>
Result<T> from_store(store::Result<T> result) {
  if (!result) {
    last_failure_kind = result.error().kind;
    return orsellan::fail(std::move(result.error().message));
  }
  // A void result has no value to move out, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs work(transaction) in one transaction and commits it when work succeeds.
template <class Work>
auto run_once(store::Store& s, Mode mode, Work& work) -> decltype(work(std::declval<store::Transaction&>())) {
  // The transaction lives in this function, so every early return below leaves it without a
  // commit.
  auto transaction = from_store(s.begin(mode));
  if (!transaction) return std::unexpected(transaction.error());
  auto result = work(**transaction);
  if (!result) return result;
  // The commit can itself lose a serialisation conflict. Its error goes through from_store too, so
  // that in_transaction sees the conflict, and the result already worked out is dropped.
  if (auto committed = from_store((*transaction)->commit()); !committed) return std::unexpected(committed.error());
  return result;
}

// How often a transaction that lost a serialisation conflict is run.
constexpr int kAttempts = 5;

// run_once, run again from its start while it loses serialisation conflicts
// (work loads everything it builds on afresh each time), at most kAttempts
// times, a little later each time.
template <class Work>
auto in_transaction(store::Store& s, Mode mode, Work&& work) -> decltype(work(std::declval<store::Transaction&>())) {
  for (int attempt = 1;; ++attempt) {
    // Reset for each attempt: an engine error sets no kind, and a Conflict left from an earlier
    // attempt would make it look worth running again.
    last_failure_kind = store::Failure::Kind::Other;
    auto result = run_once(s, mode, work);
    // Success and failures other than a conflict end the loop here, so a refusal by an engine is
    // reported after one run.
    if (result || last_failure_kind != store::Failure::Kind::Conflict) return result;
    if (attempt == kAttempts) {
      return orsellan::fail(result.error().message + "; gave up after " + std::to_string(kAttempts) +
                            " attempts, each lost a serialisation conflict");
    }
    // The wait grows with the square of the attempt: 5, 20, 45 and 80 ms after attempts 1 to 4, so
    // 150 ms in all before the fifth and last. The failed attempt's transaction is already gone by
    // now, as run_once has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt * attempt));
  }
}

std::string stored_fault(const store::Store& s, const std::string& what) {
  return "store '" + s.location() + "': " + what;
}

// Continues the authority's serials after the store's last one.
Result<void> load_next_serial(store::Transaction& t, orsellan::TimestampAuthority& tsa) {
  // The authority counts serials in memory, so this must run before it issues a token in a
  // transaction. On a rerun it replaces a count that another writer has overtaken.
  const auto last = from_store(t.last_serial());
  if (!last) return std::unexpected(last.error());
  const auto next = next_serial_after(*last);
  if (!next) return std::unexpected(next.error());
  tsa.resume_at(*next);
  return {};
}

// Continues the ledger after the stored tip, whose hash is checked first: an
// entry edited outside the program is never built upon. The tip, none on an
// empty ledger.
Result<std::optional<store::LedgerRow>> load_ledger_tip(store::Store& s, store::Transaction& t,
                                                        orsellan::AuditLedger& ledger) {
  auto tip = from_store(t.ledger_tip());
  if (!tip) return tip;
  if (!*tip) {
    // Sequence 0 with the genesis hash makes the first appended entry number 1, which is where
    // ChainWalk starts counting.
    ledger.resume_after(0, orsellan::kGenesisHash);
    return tip;
  }
  // No entry comes back for a row that cannot be read as one, such as a row with an unknown event;
  // that is refused like a wrong hash. Only the tip is recomputed here, not the entries before it.
  const std::optional<orsellan::AuditEntry> entry = ledger_entry_from_row(**tip);
  if (!entry || orsellan::audit_entry_hash(*entry) != entry->hash) {
    return orsellan::fail(stored_fault(s, "ledger entry " + std::to_string((*tip)->sequence) +
                                              " does not match its hash; audit-verify shows where the chain breaks"));
  }
  ledger.resume_after(entry->sequence, entry->hash);
  return tip;
}

// The stored proposal with its approvals, each checked against its digest.
// What the board allows a stored proposal to hold: its own threshold and
// registry, approvals by distinct directors only, and "executed" exactly when
// enough of them approved. A row edited outside the program is refused.
std::optional<std::string> board_fault(const orsellan::BoardApprovals& board, const orsellan::Proposal& p) {
  // The two counts are compared with the running board, so a proposal stored under another
  // threshold or number of directors is refused even if its approvals are in order.
  if (p.required_approvals != board.threshold() || p.total_signers != board.directors().size()) {
    return "its threshold is not the board's";
  }
  // Views into the approvals' own strings, valid because p is not changed during the loop.
  std::vector<std::string_view> seen;
  for (const orsellan::Approval& a : p.approvals) {
    if (std::find(board.directors().begin(), board.directors().end(), a.officer) == board.directors().end()) {
      return a.officer + " is not a director";
    }
    if (std::find(seen.begin(), seen.end(), a.officer) != seen.end()) return a.officer + " approved it twice";
    seen.push_back(a.officer);
  }
  // The flag and the count must agree both ways. With a threshold of 3, two approvals marked
  // executed are a fault, and so are three marked pending.
  if (p.executed != (p.approvals.size() >= p.required_approvals)) {
    return "it is marked " + std::string(p.executed ? "executed" : "pending") + " with " +
           std::to_string(p.approvals.size()) + " approvals";
  }
  return std::nullopt;
}

// Three outcomes: an error when the store fails or the rows do not hold together, an empty
// optional when no such proposal is stored, and otherwise the proposal with its times. Callers
// must tell the empty optional from an error.
Result<std::optional<ProposalStatus>> load_proposal(store::Store& s, store::Transaction& t, std::string_view id,
                                                    const orsellan::BoardApprovals& board) {
  const auto row = from_store(t.proposal(id));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ProposalStatus>();
  const auto approvals = from_store(t.approvals(id));
  if (!approvals) return std::unexpected(approvals.error());
  // Checked before the rows become a proposal, so the board is never given one that fails its own
  // rules.
  if (const auto fault = stored_proposal_fault(board, **row, *approvals)) return orsellan::fail(stored_fault(s, *fault));
  ProposalStatus status{proposal_from_rows(**row, *approvals), {}};
  // Taken in the order of the approval rows, so that approved_at lines up with the proposal's
  // approvals.
  for (const store::ApprovalRow& a : *approvals) status.approved_at.push_back(a.approved_at);
  return std::optional<ProposalStatus>(std::move(status));
}

// Keeps the seal's fields only; the attestation in a SealRecord is not part of the row.
Result<void> keep_seal(store::Transaction& t, const orsellan::Seal& seal) {
  return from_store(t.add_seal(seal_row(seal)));
}

// A described token is kept only when it is not dated before the newest
// token of either kind; its time has whole seconds, and is compared so.
Result<void> keep_token(store::Transaction& t, const orsellan::TimestampToken& token) {
  const auto newest = from_store(t.newest_token());
  if (!newest) return std::unexpected(newest.error());
  // Compared in whole seconds because a standard token carries milliseconds. After one made at 5.4
  // s, a described token of second 5 would otherwise look older and be refused.
  if (auto ordered = clock_not_behind(*newest, store::token_time_ms(token.epoch), true); !ordered) return ordered;
  return from_store(t.add_token(token_row(token)));
}

KeyIds key_ids(const orsellan::EvidenceSpine& spine) { return KeyIds{spine.notary.key_id(), spine.tsa.key_id()}; }

}  // namespace

// Checks the digests first, then the board's rules. A digest covers the proposal's id, the officer
// and the amount, so a changed amount shows up as an approval that does not match its digest.
std::optional<std::string> stored_proposal_fault(const orsellan::BoardApprovals& board,
                                                 const store::ProposalRow& row,
                                                 const std::vector<store::ApprovalRow>& approvals) {
  for (const store::ApprovalRow& a : approvals) {
    if (orsellan::approval_digest(row.id, a.officer, row.amount) != a.approval_digest) {
      return "the approval of " + a.officer + " on proposal " + row.id + " does not match its digest";
    }
  }
  if (const auto fault = board_fault(board, proposal_from_rows(row, approvals))) {
    return "proposal " + row.id + " was edited: " + *fault;
  }
  return std::nullopt;
}

// The largest serial a store holds is 2^63 - 1, so a last serial of that value has no successor
// and is refused, while 2^63 - 2 still gives 2^63 - 1. The check comes before the addition, which
// therefore cannot wrap.
Result<std::uint64_t> next_serial_after(std::optional<std::uint64_t> last) {
  if (!last) return orsellan::TimestampAuthority::kFirstSerial;
  if (*last >= (std::uint64_t{1} << 63) - 1) {
    return orsellan::fail("the store's last serial (" + std::to_string(*last) +
                          ") is beyond what a store holds; the store was damaged");
  }
  return *last + 1;
}

namespace {

// The next serial of the store's one sequence, for a token made at `now_ms`:
// refused when the clock reads earlier than the newest token kept.
Result<std::uint64_t> take_serial(store::Transaction& t, std::uint64_t now_ms, bool whole_seconds) {
  // The clock is checked before the serial is read. Nothing is reserved here: the serial counts as
  // used only once a token row with it is added, so a second call before that would return the
  // same number. The caller must keep the token in this same transaction.
  const auto newest = from_store(t.newest_token());
  if (!newest) return std::unexpected(newest.error());
  if (auto behind = clock_not_behind(*newest, now_ms, whole_seconds); !behind) return std::unexpected(behind.error());
  const auto last = from_store(t.last_serial());
  if (!last) return std::unexpected(last.error());
  return next_serial_after(*last);
}

// The standard reply to a request as the run's authority, with `issue`
// giving the serial and time of a request that is granted.
Result<attest::TimeStampAnswer> answer_as_authority(const RunContext& c, const attest::ReadQuery& query,
                                                    const attest::TakeIssue& issue) {
  // Needs c.authority to be set; callers see to that. A refused request is not an error here: it
  // comes back as an answer whose failure is filled in.
  auto answer = attest::answer(c.authority->identity, query, c.authority->tokens, issue);
  if (!answer) return orsellan::fail("cannot make the standard token: " + answer.error().message);
  return std::move(*answer);
}

}  // namespace

// Works out a run of serials without writing anything, so the caller's write transaction must stay
// open until the tokens are kept.
Result<std::vector<StandardIssue>> take_standard_issues(const RunContext& c, store::Transaction& t,
                                                        std::size_t count) {
  std::vector<StandardIssue> issues;
  // An empty batch reads neither the clock nor the store, so it cannot fail.
  if (count == 0) return issues;
  const std::uint64_t now = c.clock.now_milliseconds();
  const auto first = take_serial(t, now, false);
  if (!first) return std::unexpected(first.error());
  // The last serial given out is first + count - 1 and may be at most 2^63 - 1. With a count of 3,
  // a first serial of 2^63 - 3 just fits and 2^63 - 2 is refused. Subtracting on the right avoids
  // adding past the limit.
  if (*first > (std::uint64_t{1} << 63) - count) {
    return orsellan::fail("the store's serials would pass what a store holds (2^63 - 1)");
  }
  issues.reserve(count);
  for (std::size_t i = 0; i < count; ++i) issues.push_back(StandardIssue{*first + i, now});
  return issues;
}

// Does not look at the clock again: take_standard_issues compared this same time with the newest
// token.
Result<void> keep_standard_token(store::Transaction& t, const StandardIssue& issue, const std::string& token) {
  return from_store(t.add_standard_token(store::StandardTokenRow{issue.serial, issue.gen_time_ms, token}));
}

// The callback picks the serial and time while the answer is being made; the row is added
// afterwards, in the same transaction.
Result<attest::TimeStampAnswer> answer_query_in(const RunContext& c, store::Transaction& t,
                                                const attest::ReadQuery& query) {
  // Taken only for a request that is granted: a refusal spends nothing.
  std::optional<orsellan::Error> failed;
  std::uint64_t serial = 0;
  auto answer = answer_as_authority(c, query, [&]() -> std::expected<attest::Issue, attest::QueryFailure> {
    const std::uint64_t now = c.clock.now_milliseconds();
    const auto taken = take_serial(t, now, false);
    if (!taken) {
      // The callback can only return a QueryFailure, so the real error is carried out in failed.
      // Without it a store failure would look like an ordinary refusal, the transaction would
      // commit, and a lost conflict would not be run again.
      failed = taken.error();
      return std::unexpected(attest::QueryFailure{attest::FailureInfo::SystemFailure, "not issued"});
    }
    serial = *taken;
    return attest::Issue{attest::TsaSerial::from_uint64(serial), static_cast<std::int64_t>(now)};
  });
  if (failed) return std::unexpected(*failed);
  // A refusal returns before any row is added, so the serial sequence stays where it was.
  if (!answer || answer->failure) return answer;
  // The time is taken from the finished answer, so the row states what the token states.
  const store::StandardTokenRow row{serial, static_cast<std::uint64_t>(answer->gen_time_unix_ms), answer->token};
  if (auto kept = from_store(t.add_standard_token(row)); !kept) return std::unexpected(kept.error());
  return answer;
}

// Without a store there is no sequence to continue, so the serial is random; a failure to draw one
// becomes a system failure in the reply. With a store a refusal counts as success for
// in_transaction: it commits with no row added and is not run again.
Result<attest::TimeStampAnswer> answer_query(RunContext& c, const attest::ReadQuery& query) {
  if (c.store == nullptr) {
    return answer_as_authority(c, query, [&]() -> std::expected<attest::Issue, attest::QueryFailure> {
      auto serial = attest::TsaSerial::random();
      if (!serial) {
        return std::unexpected(attest::QueryFailure{attest::FailureInfo::SystemFailure, serial.error().message});
      }
      return attest::Issue{std::move(*serial), static_cast<std::int64_t>(c.clock.now_milliseconds())};
    });
  }
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) { return answer_query_in(c, t, query); });
}

std::string digest_bytes(const orsellan::HexDigest& digest) {
  // Expects lower-case hexadecimal digits and makes no check. The digits sort before the letters,
  // so one comparison tells them apart: '7' gives 7 and 'a' gives 10.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes(digest.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first digit is the high half of the byte: "a7" becomes 10 * 16 + 7 = 167.
    bytes[i] = static_cast<char>(nibble(digest[2 * i]) << 4 | nibble(digest[2 * i + 1]));
  }
  return bytes;
}

Result<attest::TimeStampQuery> document_query(const orsellan::HexDigest& digest) {
  auto query = attest::make_query(attest::DigestAlgorithm::Sha256, digest_bytes(digest));
  if (!query) return orsellan::fail("cannot make the standard token: " + query.error().message);
  return std::move(*query);
}

// The query is made once, outside the transaction, so a rerun answers the same request with the
// same nonce. A refusal is found in the answer's failure, not in the error.
Result<attest::TimeStampAnswer> stamp_document(RunContext& c, const orsellan::HexDigest& digest) {
  const auto query = document_query(digest);
  if (!query) return std::unexpected(query.error());
  return answer_query(c, *query);
}

Result<SealRecord> make_seal(RunContext& c, const orsellan::HexDigest& digest) {
  // The seal is issued and signed inside the transaction's work, so a rerun makes a new seal
  // instead of keeping one from a lost attempt.
  const auto issue = [&] { return issue_record(c.spine.notary.seal_digest(digest), key_ids(c.spine), c.signing_key); };
  if (c.store == nullptr) return issue();
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) -> Result<SealRecord> {
    auto seal = issue();
    if (!seal) return seal;
    if (auto kept = keep_seal(t, seal->fields); !kept) return std::unexpected(kept.error());
    return seal;
  });
}

Result<TokenRecord> make_token(RunContext& c, const orsellan::HexDigest& digest) {
  const auto issue = [&] { return issue_record(c.spine.tsa.issue_digest(digest), key_ids(c.spine), c.signing_key); };
  if (c.store == nullptr) return issue();
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) -> Result<TokenRecord> {
    // Must come before issue(), which takes the authority's next serial: after a stored last
    // serial of 41 the token gets 42.
    if (auto loaded = load_next_serial(t, c.spine.tsa); !loaded) return std::unexpected(loaded.error());
    auto token = issue();
    if (!token) return token;
    if (auto kept = keep_token(t, token->fields); !kept) return std::unexpected(kept.error());
    return token;
  });
}

// The seal, the described token and the standard token are kept in one transaction, so a failure
// in one of them keeps none.
Result<BundleRecord> make_bundle(RunContext& c, const orsellan::HexDigest& digest) {
  // With an authority that has a certificate, the bundle also carries a
  // standard token of the document, made (and kept) with it.
  const auto standard = [&](store::Transaction* t) -> Result<std::optional<std::string>> {
    if (c.authority == nullptr) return std::optional<std::string>();
    const auto query = document_query(digest);
    if (!query) return std::unexpected(query.error());
    // With a transaction open, the standard token is made within it, where the rows just added are
    // visible. The other branch is reached only without a store, so answer_query opens no
    // transaction of its own.
    auto answer = t ? answer_query_in(c, *t, *query) : answer_query(c, *query);
    if (!answer) return std::unexpected(answer.error());
    // Here a refusal becomes an error: a bundle is not issued without the standard token its
    // authority should supply.
    if (answer->failure) return orsellan::fail("cannot make the standard token: " + answer->failure->text);
    return std::optional<std::string>(std::move(answer->token));
  };
  if (c.store == nullptr) {
    orsellan::EvidenceBundle fields = c.spine.issue_bundle_digest(digest);
    auto token = standard(nullptr);
    if (!token) return std::unexpected(token.error());
    return issue_record(std::move(fields), key_ids(c.spine), c.signing_key, std::move(*token));
  }
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) -> Result<BundleRecord> {
    if (auto loaded = load_next_serial(t, c.spine.tsa); !loaded) return std::unexpected(loaded.error());
    // Both engine products are kept before standard(&t) runs, because take_serial reads the last
    // stored serial. If that is 41, the described token takes 42 and the standard token 43; in the
    // other order both would claim 42.
    orsellan::EvidenceBundle fields = c.spine.issue_bundle_digest(digest);
    if (auto kept = keep_seal(t, fields.seal); !kept) return std::unexpected(kept.error());
    if (auto kept = keep_token(t, fields.timestamp_token); !kept) return std::unexpected(kept.error());
    auto token = standard(&t);  // after the described token: the next serial
    if (!token) return std::unexpected(token.error());
    // The record is made last because the standard token is passed to it.
    return issue_record(std::move(fields), key_ids(c.spine), c.signing_key, std::move(*token));
  });
}

Result<orsellan::Proposal> make_proposal(RunContext& c, std::string_view id, std::string_view title,
                                         std::uint64_t amount, std::string_view destination) {
  if (c.store == nullptr) return c.spine.board.propose(id, title, amount, destination);
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) -> Result<orsellan::Proposal> {
    // Looked up in the store first, since the board in memory knows only what this run has loaded
    // or proposed.
    const auto existing = from_store(t.proposal(id));
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return orsellan::fail("Proposal already exists: " + std::string(id));
    orsellan::Proposal proposal = c.spine.board.propose(id, title, amount, destination);
    if (auto kept = from_store(t.add_proposal(proposal_row(proposal))); !kept) return std::unexpected(kept.error());
    return proposal;
  });
}

Result<bool> approve_proposal(RunContext& c, std::string_view id, std::string_view officer) {
  if (c.store == nullptr) return c.spine.board.approve(id, officer);
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) -> Result<bool> {
    const auto loaded = load_proposal(*c.store, t, id, c.spine.board);
    if (!loaded) return std::unexpected(loaded.error());
    // Puts the stored state into the board before it judges the approval, so the threshold and
    // repeated approvals are counted over earlier runs as well. When nothing is stored, approve is
    // left to report it.
    if (*loaded) c.spine.board.restore((*loaded)->proposal);
    const Result<bool> executed = c.spine.board.approve(id, officer);
    if (!executed) return executed;
    // After a successful approve the newest approval is the last one, and its digest is what the
    // row keeps.
    const orsellan::Approval& approval = c.spine.board.find(id)->approvals.back();
    const store::ApprovalRow row{approval.officer, approval.approval_digest, c.clock.now()};
    if (auto kept = from_store(t.add_approval(id, row)); !kept) return std::unexpected(kept.error());
    // The flag is set in the same transaction as the approval that reaches the threshold.
    // Otherwise the next load_proposal would find enough approvals on a pending proposal, and
    // board_fault would refuse it.
    if (*executed) {
      if (auto kept = from_store(t.set_executed(id)); !kept) return std::unexpected(kept.error());
    }
    return executed;
  });
}

Result<ProposalStatus> proposal_status(RunContext& c, std::string_view id) {
  const auto not_found = [&] { return orsellan::fail("Proposal not found: " + std::string(id)); };
  if (c.store == nullptr) {
    const orsellan::Proposal* proposal = c.spine.board.find(id);
    if (proposal == nullptr) return not_found();
    // The engine's approvals carry no times, so each gets a 0 to keep approved_at as long as the
    // list of approvals.
    return ProposalStatus{*proposal, std::vector<std::uint64_t>(proposal->approvals.size(), 0)};
  }
  return in_transaction(*c.store, Mode::Read, [&](store::Transaction& t) -> Result<ProposalStatus> {
    auto loaded = load_proposal(*c.store, t, id, c.spine.board);
    if (!loaded) return std::unexpected(loaded.error());
    // The inner optional is empty when the proposal is not stored; the error case was handled just
    // above.
    if (!*loaded) return not_found();
    return std::move(**loaded);
  });
}

Result<orsellan::AuditEntry> append_transfer(RunContext& c, std::string_view account, std::uint64_t amount) {
  const auto append = [&] {
    return c.spine.ledger.append_event(orsellan::AuditEvent::RtgsTransfer, account, amount);
  };
  if (c.store == nullptr) return append();
  return in_transaction(*c.store, Mode::Write, [&](store::Transaction& t) -> Result<orsellan::AuditEntry> {
    // Loaded first so that the new entry takes the next sequence and links to the stored tip's
    // hash.
    const auto tip = load_ledger_tip(*c.store, t, c.spine.ledger);
    if (!tip) return std::unexpected(tip.error());
    orsellan::AuditEntry entry = append();
    // Compared after the append because the engine sets the entry's timestamp. A refusal leaves
    // the store as it was, and the next append loads the stored tip into the ledger again.
    if (auto ordered = entry_clock_not_behind(*tip, entry.timestamp); !ordered) return std::unexpected(ordered.error());
    if (auto kept = from_store(t.append_ledger(ledger_row(entry))); !kept) return std::unexpected(kept.error());
    return entry;
  });
}

Result<std::string> audit_root(RunContext& c) {
  if (c.store == nullptr) return c.spine.ledger.audit_root();
  return in_transaction(*c.store, Mode::Read, [&](store::Transaction& t) -> Result<std::string> {
    const auto tip = from_store(t.ledger_tip());
    if (!tip) return std::unexpected(tip.error());
    // The hash is given as the tip row states it; checking the chain is left to check_audit_chain.
    // An empty ledger has the genesis hash as its root.
    return *tip ? (*tip)->hash : orsellan::kGenesisHash;
  });
}

}  // namespace tessaline
