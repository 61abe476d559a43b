/*
 * Carries out a store's transactions on its PostgreSQL connection, converting between the store's
 * row types and the text and bigints of SQL. Calls with prepared statements go through run(),
 * which first checks that the transaction can still be used; control statements and cursor walks
 * go through exec(). A write transaction holds the version row's lock from its start, so what it
 * reads and then extends, such as the ledger's tip, cannot be changed by another writer in
 * between. Commit or the destructor ends the transaction and lets the store begin another.
 */
#include <bit>
#include <cstdint>
#include <limits>

#include "pg_store.h"

namespace store::pg {
namespace {

// Serials and sequences are stored as they are, to be ordered numerically.
constexpr std::uint64_t kLargestKey = std::numeric_limits<std::int64_t>::max();

// Other unsigned values are stored as the signed bigint with the same bits.
std::string column(std::uint64_t value) { return std::to_string(std::bit_cast<std::int64_t>(value)); }
// Undoes column(): 18446744073709551615 is stored as -1 and comes back unchanged. Values above the
// signed range sort as negative in SQL, so do not order or compare by such a column there.
std::uint64_t unsigned_at(const Rows& rows, int row, int column) {
  return std::bit_cast<std::uint64_t>(rows.integer(row, column));
}
// Only for values up to kLargestKey, which the callers check first; a larger one does not fit a
// bigint.
std::string key(std::uint64_t value) { return std::to_string(value); }

// For messages only: quotes inside the text are not escaped, so this does not make an SQL literal.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Reads columns by position, so the prepared Token query and the walk in each_token must select
// them in this order. The serial needs no bit cast, as the table's CHECK keeps it from being
// negative. The other converters depend on their queries in the same way.
TokenRow token_from(const Rows& r, int i) {
  return TokenRow{static_cast<std::uint64_t>(r.integer(i, 0)), unsigned_at(r, i, 1), r.text(i, 2), r.text(i, 3),
                  r.text(i, 4)};
}

SealRow seal_from(const Rows& r, int i) {
  return SealRow{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), unsigned_at(r, i, 4)};
}

// The server sends a boolean as the text "t" or "f".
ProposalRow proposal_from(const Rows& r, int i) {
  return ProposalRow{r.text(i, 0),         r.text(i, 1),         r.text(i, 2),        unsigned_at(r, i, 3),
                     unsigned_at(r, i, 4), unsigned_at(r, i, 5), r.text(i, 6) == "t"};
}

ApprovalRow approval_from(const Rows& r, int i) { return ApprovalRow{r.text(i, 0), r.text(i, 1), unsigned_at(r, i, 2)}; }

LedgerRow ledger_from(const Rows& r, int i) {
  return LedgerRow{static_cast<std::uint64_t>(r.integer(i, 0)), r.text(i, 1), r.text(i, 2), unsigned_at(r, i, 3),
                   unsigned_at(r, i, 4), r.text(i, 5), r.text(i, 6)};
}

template <class Row>
std::vector<Row> all(const Rows& rows, Row (*convert)(const Rows&, int)) {
  std::vector<Row> found;
  for (int i = 0; i < rows.count(); ++i) found.push_back(convert(rows, i));
  return found;
}

// For queries that match one row at most; a second row would be ignored without a word.
template <class Row>
std::optional<Row> first(const Rows& rows, Row (*convert)(const Rows&, int)) {
  if (rows.count() == 0) return std::nullopt;
  return convert(rows, 0);
}

// One transaction on the store's connection. It is open until commit succeeds or it is destroyed,
// and it must not outlive the store, which its destructor still uses.
class PgTransaction final : public Transaction {
 public:
  PgTransaction(PgStore& store, bool writable) : store_(store), writable_(writable) {}
  ~PgTransaction() override;

  Result<std::optional<std::uint64_t>> last_serial() override;
  Result<void> add_token(const TokenRow& token) override;
  Result<std::optional<TokenRow>> token(std::uint64_t serial) override;
  Result<void> add_seal(const SealRow& seal) override;
  Result<std::vector<SealRow>> seals(std::string_view seal_id) override;
  Result<std::optional<ProposalRow>> proposal(std::string_view id) override;
  Result<std::vector<ApprovalRow>> approvals(std::string_view proposal_id) override;
  Result<void> add_proposal(const ProposalRow& proposal) override;
  Result<void> add_approval(std::string_view proposal_id, const ApprovalRow& approval) override;
  Result<void> set_executed(std::string_view proposal_id) override;
  Result<std::optional<LedgerRow>> ledger_tip() override;
  Result<void> append_ledger(const LedgerRow& entry) override;
  Result<void> each_ledger_entry(const std::function<bool(const LedgerRow&)>& visit) override;
  Result<std::uint64_t> ledger_count() override;
  Result<void> each_token(const std::function<bool(const TokenRow&)>& visit) override;
  Result<void> each_seal(const std::function<bool(const SealRow&)>& visit) override;
  Result<void> each_proposal(const std::function<bool(const ProposalRow&)>& visit) override;
  Result<void> commit() override;

  // BEGIN, and for a Write transaction the store's write lock.
  Result<void> start();

 private:
  Failure fail(std::string_view reason) const { return store_.failure(reason); }
  // Nothing when this transaction may take the call.
  Result<void> usable(bool writes) const;
  // Runs a statement of a usable transaction; a lost connection is kept as
  // the answer to every later call.
  Result<Rows> run(Query query, bool writes, std::initializer_list<std::string_view> parameters);
  Result<Rows> exec(const std::string& sql);
  // Passes the result through, remembering a lost connection in lost_ on the way.
  Result<Rows> kept(Result<Rows> rows);
  template <class Row>
  Result<void> each(const char* sql, Row (*convert)(const Rows&, int), const std::function<bool(const Row&)>& visit);

  PgStore& store_;
  bool writable_;
  // Set only by a successful commit, after which the destructor must do nothing.
  bool finished_ = false;
  std::optional<Failure> lost_;
  // Numbers the cursors, so that a walk started from inside another's visit gets its own name:
  // walk0, then walk1.
  int cursors_ = 0;
};

PgTransaction::~PgTransaction() {
  // After a commit the store may already have a new transaction open on the same connection; going
  // on here would roll that one back.
  if (finished_) return;
  Connection& c = store_.connection();
  // A destructor cannot report a failure, so the result is dropped. On a broken connection there
  // is nothing to send, but the store is still told below that the transaction ended.
  if (!c.is_broken() && c.in_transaction()) (void)c.exec("ROLLBACK");
  store_.transaction_ended();
}

// The order matters: an ended transaction must not look at the connection, which may be serving
// the next one by now, and a lost connection answers with its own failure rather than with the
// state it left behind.
Result<void> PgTransaction::usable(bool writes) const {
  if (finished_) return std::unexpected(fail("the transaction has ended"));
  if (lost_) return std::unexpected(*lost_);
  if (writes && !writable_) return std::unexpected(fail("cannot write in a read transaction"));
  // The server rolls a transaction back after any failed statement.
  if (store_.connection().in_failed_transaction()) {
    return std::unexpected(fail("the transaction was rolled back after an earlier failure"));
  }
  return {};
}

Result<Rows> PgTransaction::kept(Result<Rows> rows) {
  // Only a lost connection is kept. After any other server error the connection still works, and
  // usable() learns of the failed transaction from it.
  if (!rows && rows.error().kind == Failure::Kind::Unavailable) lost_ = rows.error();
  return rows;
}

Result<Rows> PgTransaction::run(Query query, bool writes, std::initializer_list<std::string_view> parameters) {
  if (auto ok = usable(writes); !ok) return std::unexpected(ok.error());
  return kept(store_.run(query, parameters));
}

// Does not call usable(), since start() and the walks need it for control statements; callers
// check first where it matters.
Result<Rows> PgTransaction::exec(const std::string& sql) {
  auto rows = store_.connection().exec(sql);
  if (!rows) return kept(std::unexpected(store_.failure(rows.error())));
  return std::move(*rows);
}

// A reader works at REPEATABLE READ, so all its calls see one snapshot. A writer waits for the row
// lock and then, at READ COMMITTED, sees what the writer before it committed; a snapshot taken
// before the wait could miss that. Plain reads are not held up by the row lock.
Result<void> PgTransaction::start() {
  // One round trip each way: BEGIN and what the transaction must do first.
  const char* sql = writable_ ? "BEGIN ISOLATION LEVEL READ COMMITTED; SELECT version FROM evidence_store FOR UPDATE"
                              : "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY; SELECT 1";
  auto began = exec(sql);
  if (began) return {};
  Connection& c = store_.connection();
  // BEGIN may have worked and the statement after it failed, as when the lock is not granted in
  // time. Without this the connection would stay in a failed transaction and refuse the next one.
  // The caller gets the first error, not the rollback's.
  if (!c.is_broken() && c.in_transaction()) (void)c.exec("ROLLBACK");
  return std::unexpected(began.error());
}

Result<std::optional<std::uint64_t>> PgTransaction::last_serial() {
  const auto rows = run(Query::LastSerial, false, {});
  if (!rows) return std::unexpected(rows.error());
  // max() over an empty table still gives one row, holding null.
  if (rows->is_null(0, 0)) return std::nullopt;
  return static_cast<std::uint64_t>(rows->integer(0, 0));
}

Result<void> PgTransaction::add_token(const TokenRow& token) {
  // 9223372036854775807 is the last serial accepted. A larger one is refused before it is sent,
  // because an error from the server would fail the whole transaction.
  if (token.serial > kLargestKey) {
    return std::unexpected(fail("token serial " + std::to_string(token.serial) +
                                " is beyond the largest a store keeps (" + std::to_string(kLargestKey) + ")"));
  }
  const auto added = run(Query::AddToken, true,
                         {key(token.serial), column(token.epoch), token.payload_hash, token.authority, token.signature});
  if (!added) return std::unexpected(added.error());
  // No row added means the serial was taken: the insert skips a duplicate instead of raising an
  // error, so the transaction can go on.
  if (added->changed() == 0) {
    return std::unexpected(fail("token serial " + std::to_string(token.serial) + " is already stored"));
  }
  return {};
}

Result<std::optional<TokenRow>> PgTransaction::token(std::uint64_t serial) {
  // Checked ahead of the range, so that an ended or lost transaction is reported even for a serial
  // that cannot be stored.
  if (auto ok = usable(false); !ok) return std::unexpected(ok.error());
  if (serial > kLargestKey) return std::nullopt;  // never stored
  const auto rows = run(Query::Token, false, {key(serial)});
  if (!rows) return std::unexpected(rows.error());
  return first(*rows, token_from);
}

Result<void> PgTransaction::add_seal(const SealRow& seal) {
  const auto added = run(Query::AddSeal, true,
                         {seal.seal_id, seal.document_hash, seal.signature_hex, seal.signer_identity,
                          column(seal.signed_at)});
  if (!added) return std::unexpected(added.error());
  // Adding the same seal again succeeds and keeps the one row. If any field differs, such as
  // signed_at, the call fails.
  if (added->changed() == 1) return {};
  // The signature is stored already: fine only for the very same seal.
  const auto stored = run(Query::SealBySignature, false, {seal.signature_hex});
  if (!stored) return std::unexpected(stored.error());
  // An empty result compares unequal to the seal, so it too ends in the failure below.
  if (first(*stored, seal_from) == seal) return {};
  return std::unexpected(fail("another seal with signature " + seal.signature_hex + " is already stored"));
}

// Several seals may share an id; they come in the order they were added, and an unknown id gives
// an empty list.
Result<std::vector<SealRow>> PgTransaction::seals(std::string_view seal_id) {
  const auto rows = run(Query::Seals, false, {seal_id});
  if (!rows) return std::unexpected(rows.error());
  return all(*rows, seal_from);
}

Result<std::optional<ProposalRow>> PgTransaction::proposal(std::string_view id) {
  const auto rows = run(Query::Proposal, false, {id});
  if (!rows) return std::unexpected(rows.error());
  return first(*rows, proposal_from);
}

// An unknown proposal gives an empty list, just like one nobody has approved; proposal() tells
// them apart.
Result<std::vector<ApprovalRow>> PgTransaction::approvals(std::string_view proposal_id) {
  const auto rows = run(Query::Approvals, false, {proposal_id});
  if (!rows) return std::unexpected(rows.error());
  return all(*rows, approval_from);
}

Result<void> PgTransaction::add_proposal(const ProposalRow& p) {
  const auto added = run(Query::AddProposal, true,
                         {p.id, p.title, p.destination, column(p.amount), column(p.required_approvals),
                          column(p.total_signers), p.executed ? "true" : "false"});
  if (!added) return std::unexpected(added.error());
  if (added->changed() == 0) return std::unexpected(fail("proposal " + quoted(p.id) + " is already stored"));
  return {};
}

Result<void> PgTransaction::add_approval(std::string_view proposal_id, const ApprovalRow& approval) {
  const auto added = run(Query::AddApproval, true,
                         {proposal_id, approval.officer, approval.approval_digest, column(approval.approved_at)});
  if (!added) return std::unexpected(added.error());
  if (added->changed() == 1) return {};
  // No row was added for one of two reasons: the proposal does not exist, or this officer has
  // approved it before. Looking for the proposal tells which. Neither is a server error, so the
  // transaction stays usable.
  const auto proposal = this->proposal(proposal_id);
  if (!proposal) return std::unexpected(proposal.error());
  if (!*proposal) return std::unexpected(fail("no proposal " + quoted(proposal_id) + " is stored"));
  return std::unexpected(fail(quoted(approval.officer) + " has already approved proposal " + quoted(proposal_id)));
}

Result<void> PgTransaction::set_executed(std::string_view proposal_id) {
  const auto updated = run(Query::SetExecuted, true, {proposal_id});
  if (!updated) return std::unexpected(updated.error());
  // The count is of rows matched, not of values altered, so marking an executed proposal again
  // succeeds.
  if (updated->changed() == 0) return std::unexpected(fail("no proposal " + quoted(proposal_id) + " is stored"));
  return {};
}

Result<std::optional<LedgerRow>> PgTransaction::ledger_tip() {
  const auto rows = run(Query::LedgerTip, false, {});
  if (!rows) return std::unexpected(rows.error());
  return first(*rows, ledger_from);
}

Result<void> PgTransaction::append_ledger(const LedgerRow& entry) {
  // Asked first, so that a read transaction is refused before the tip is read.
  if (auto ok = usable(true); !ok) return ok;
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  // An empty ledger starts at 1; after a tip of 7 only 8 is accepted. The table's trigger enforces
  // the same chain, but its error would fail the transaction, while a refusal here leaves it
  // usable.
  const std::uint64_t next = *tip ? (*tip)->sequence + 1 : 1;
  if (entry.sequence != next) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) +
                                " does not follow the tip: the next sequence is " + std::to_string(next)));
  }
  // The first entry has nothing to chain to, so its previous hash is stored as given.
  if (*tip && entry.previous_hash != (*tip)->hash) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) + " does not chain to entry " +
                                std::to_string((*tip)->sequence) + ": its previous hash is not that entry's hash"));
  }
  // The sum above cannot wrap: a stored tip is at most 9223372036854775807, and one more still
  // fits the unsigned type.
  if (next > kLargestKey) return std::unexpected(fail("the ledger is full"));
  const auto added = run(Query::AppendLedger, true,
                         {key(entry.sequence), entry.event, entry.account, column(entry.amount),
                          column(entry.timestamp), entry.previous_hash, entry.hash});
  if (!added) return std::unexpected(added.error());
  return {};
}

Result<std::uint64_t> PgTransaction::ledger_count() {
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  // Entries are numbered from 1 without gaps, so the tip's sequence is the count: a tip of 42
  // means 42 entries, found without counting rows.
  return *tip ? (*tip)->sequence : 0;
}

// Calls visit for each row of sql in order until it returns false, which is an early end and not a
// failure. The sql goes into the statement as it is, so it must be fixed text. visit may read or
// start another walk, but must not commit: the cursor lives only as long as the transaction.
template <class Row>
Result<void> PgTransaction::each(const char* sql, Row (*convert)(const Rows&, int),
                                 const std::function<bool(const Row&)>& visit) {
  if (auto ok = usable(false); !ok) return ok;
  // A cursor of its own, read a block at a time: constant memory, and the
  // connection stays free for what visit asks of this transaction.
  const std::string cursor = "walk" + std::to_string(cursors_++);
  if (auto declared = exec("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql); !declared) {
    return std::unexpected(declared.error());
  }
  for (;;) {
    const auto block = exec("FETCH FORWARD 500 FROM " + cursor);
    if (!block) return std::unexpected(block.error());
    // An empty block marks the end: 1200 rows come as 500, 500 and 200, then a fourth fetch finds
    // none.
    if (block->count() == 0) break;
    bool more = true;
    for (int i = 0; i < block->count() && more; ++i) more = visit(convert(*block, i));
    if (!more) break;
  }
  // Reached after an early stop as well, so that cursors do not pile up in a long transaction. On
  // an error the cursor is left for the rollback to remove.
  if (auto closed = exec("CLOSE " + cursor); !closed) return std::unexpected(closed.error());
  return {};
}

Result<void> PgTransaction::each_ledger_entry(const std::function<bool(const LedgerRow&)>& visit) {
  return each("SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger ORDER BY sequence",
              ledger_from, visit);
}

Result<void> PgTransaction::each_token(const std::function<bool(const TokenRow&)>& visit) {
  return each("SELECT serial, epoch, payload_hash, authority, signature FROM tokens ORDER BY serial", token_from,
              visit);
}

Result<void> PgTransaction::each_seal(const std::function<bool(const SealRow&)>& visit) {
  return each("SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals ORDER BY added",
              seal_from, visit);
}

Result<void> PgTransaction::each_proposal(const std::function<bool(const ProposalRow&)>& visit) {
  return each("SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
              " ORDER BY added",
              proposal_from, visit);
}

Result<void> PgTransaction::commit() {
  // A read transaction may commit too, so this does not ask for the right to write.
  if (auto ok = usable(false); !ok) return ok;
  const auto committed = exec("COMMIT");
  if (!committed) return std::unexpected(committed.error());
  // A transaction the server had rolled back answers COMMIT with ROLLBACK.
  if (committed->command() != "COMMIT") return std::unexpected(fail("the transaction was rolled back"));
  // Set only now: after a failed commit the destructor must still roll back if needed and free the
  // store for the next begin.
  finished_ = true;
  store_.transaction_ended();
  return {};
}

}  // namespace

Result<std::unique_ptr<Transaction>> start_transaction(PgStore& store, Store::Mode mode) {
  auto transaction = std::make_unique<PgTransaction>(store, mode == Store::Mode::Write);
  // On failure the transaction is destroyed on return, and its destructor leaves the store marked
  // as having none open.
  if (auto started = transaction->start(); !started) return std::unexpected(started.error());
  return transaction;
}

}  // namespace store::pg
