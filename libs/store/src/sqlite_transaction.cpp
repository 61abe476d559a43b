/*
 * Carries out the store's transactions on SQLite. start_transaction builds a SqliteTransaction and
 * starts it; it ends with commit or, failing that, with the rollback in its destructor. Calls that
 * use the store's cached statements get them through use, which first checks that the transaction
 * may take the call. The statements outlive each transaction and are shared by successive ones, so
 * a call has to leave its statement ready for the next. Rows read go through the converters below,
 * which take columns by position and so depend on the column order of the SELECT.
 */
#include <cstdint>
#include <limits>

#include "sqlite_store.h"

namespace store::sqlite {
namespace {

// Serials and sequences are stored as they are, to be ordered numerically.
constexpr std::uint64_t kLargestKey = std::numeric_limits<std::int64_t>::max();

// Both are extended result codes, so the caller must pass extended_error(): the primary code
// SQLITE_CONSTRAINT is shared with foreign key, NOT NULL and CHECK failures and gives false here.
bool is_duplicate(int code) { return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The cast back to unsigned loses nothing, because add_token refuses a serial above kLargestKey
// and so no negative number is stored through it.
TokenRow token_from(const Statement& row) {
  return TokenRow{static_cast<std::uint64_t>(row.integer(0)), from_column(row.integer(1)), row.text(2),
                  row.text(3), row.text(4)};
}

SealRow seal_from(const Statement& row) {
  return SealRow{row.text(0), row.text(1), row.text(2), row.text(3), from_column(row.integer(4))};
}

// Column 6 holds the flag that add_proposal binds as 1 or 0; a value other than 0 reads as
// executed.
ProposalRow proposal_from(const Statement& row) {
  return ProposalRow{row.text(0),
                     row.text(1),
                     row.text(2),
                     from_column(row.integer(3)),
                     from_column(row.integer(4)),
                     from_column(row.integer(5)),
                     row.integer(6) != 0};
}

// The proposal's id is not among the columns, since the caller of approvals passed it in.
ApprovalRow approval_from(const Statement& row) {
  return ApprovalRow{row.text(0), row.text(1), from_column(row.integer(2))};
}

LedgerRow ledger_from(const Statement& row) {
  return LedgerRow{static_cast<std::uint64_t>(row.integer(0)), row.text(1), row.text(2),
                   from_column(row.integer(3)), from_column(row.integer(4)), row.text(5), row.text(6)};
}

// Parameters count from 1 and columns from 0, so parameter n here is column n - 1 in seal_from.
// Keep the two in step when a field is added.
void bind_seal(Statement& statement, const SealRow& seal) {
  statement.bind(1, seal.seal_id);
  statement.bind(2, seal.document_hash);
  statement.bind(3, seal.signature_hex);
  statement.bind(4, seal.signer_identity);
  statement.bind(5, to_column(seal.signed_at));
}

// Keeps a reference to its store, which must therefore outlive it. The state is split: finished_
// records a commit, while SQLite's autocommit flag tells whether a transaction is really open on
// the connection.
class SqliteTransaction final : public Transaction {
 public:
  SqliteTransaction(SqliteStore& store, bool writable) : store_(store), writable_(writable) {}
  ~SqliteTransaction() override {
    if (finished_) return;
    // Autocommit is on when BEGIN never succeeded or SQLite has already rolled back; a ROLLBACK
    // would then only fail. A destructor has no way to report the result, so it is dropped.
    if (!sqlite3_get_autocommit(db())) (void)store_.run(Query::Rollback);
    // Done even when nothing was rolled back, or the store would go on counting this transaction
    // as open.
    store_.transaction_ended();
  }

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

  // BEGIN, and for a Read transaction the snapshot it will see.
  Result<void> start();

 private:
  sqlite3* db() const { return store_.connection().get(); }
  Failure fail(std::string_view reason) const { return store_.failure(reason); }
  // Nothing when this transaction may take the call.
  Result<void> usable(bool writes) const;
  // Checks usable before handing out the cached statement; writes says whether the call is going
  // to change the store.
  Result<Statement*> use(Query query, bool writes);
  // Reads every row of a bound statement.
  template <class Row>
  Result<std::vector<Row>> rows(Statement& statement, Row (*convert)(const Statement&));
  // Visits the rows of a query of its own (so that visit may use the cached
  // statements) until they end or visit returns false.
  template <class Row>
  Result<void> each(const char* sql, Row (*convert)(const Statement&), const std::function<bool(const Row&)>& visit);
  // Reads at most one row of a bound statement.
  template <class Row>
  Result<std::optional<Row>> row(Statement& statement, Row (*convert)(const Statement&));

  SqliteStore& store_;
  // Chooses between BEGIN IMMEDIATE and BEGIN in start, and lets usable refuse writes in a read
  // transaction.
  bool writable_;
  // Set only once COMMIT has succeeded. After a failed COMMIT it stays false, so the destructor
  // still rolls back.
  bool finished_ = false;
};

Result<void> SqliteTransaction::usable(bool writes) const {
  // Must come before the autocommit test: a commit turns autocommit on again, and the caller would
  // otherwise be told of a rollback that never happened.
  if (finished_) return std::unexpected(fail("the transaction has ended"));
  if (writes && !writable_) return std::unexpected(fail("cannot write in a read transaction"));
  // SQLite rolls a transaction back by itself after some failures (disk
  // full, I/O error); going on would write outside any transaction.
  if (sqlite3_get_autocommit(db())) {
    return std::unexpected(fail("the transaction was rolled back after an earlier failure"));
  }
  return {};
}

Result<Statement*> SqliteTransaction::use(Query query, bool writes) {
  if (auto ok = usable(writes); !ok) return std::unexpected(ok.error());
  return store_.statement(query);
}

// The parameters must be bound before the call. No match gives an empty vector, and a failure part
// way drops the rows already read.
template <class Row>
Result<std::vector<Row>> SqliteTransaction::rows(Statement& statement, Row (*convert)(const Statement&)) {
  Resetting resetting(statement);
  std::vector<Row> found;
  for (;;) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE) return found;
    if (rc != SQLITE_ROW) return std::unexpected(store_.sqlite_failure());
    found.push_back(convert(statement));
  }
}

// Steps once, so a second matching row would go unnoticed: the query has to yield one at most, or
// put the wanted one first. The row is converted before the guard leaves scope, while its columns
// can still be read.
template <class Row>
Result<std::optional<Row>> SqliteTransaction::row(Statement& statement, Row (*convert)(const Statement&)) {
  Resetting resetting(statement);
  const int rc = statement.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(store_.sqlite_failure());
  return convert(statement);
}

// Called once, straight after construction. On failure the object is only fit to be destroyed, and
// the destructor works out whether there is anything to roll back.
Result<void> SqliteTransaction::start() {
  // The function gives 1 for read-only, 0 for writable and -1 for an unknown database name, hence
  // the comparison with 1 and not a plain truth test.
  if (writable_ && sqlite3_db_readonly(db(), "main") == 1) {
    return std::unexpected(fail("cannot be written: the file is read-only"));
  }
  // BEGIN IMMEDIATE takes the write lock at once. A busy store is thus met here and not half way
  // through the work, and no other writer can change what this transaction reads before it writes.
  if (auto began = store_.run(writable_ ? Query::BeginImmediate : Query::Begin); !began) return began;
  if (writable_) return {};
  // A plain BEGIN reads nothing, and SQLite fixes the snapshot only at the first read. Without
  // this step a commit by another connection between start and the first query would become
  // visible.
  auto snapshot = use(Query::TakeSnapshot, false);
  if (!snapshot) return std::unexpected(snapshot.error());
  Resetting resetting(**snapshot);
  const int rc = (*snapshot)->step();
  // The value read does not matter, so a row and an empty result serve equally well.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(store_.sqlite_failure());
  return {};
}

Result<std::optional<std::uint64_t>> SqliteTransaction::last_serial() {
  auto statement = use(Query::LastSerial, false);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  // A row is expected even when no token is stored, with NULL in its column; ending without a row
  // therefore counts as a failure.
  if (s.step() != SQLITE_ROW) return std::unexpected(store_.sqlite_failure());
  if (s.is_null(0)) return std::nullopt;
  return static_cast<std::uint64_t>(s.integer(0));
}

Result<void> SqliteTransaction::add_token(const TokenRow& token) {
  // Checked before the cast below: 9223372036854775807 is the largest accepted, and one more would
  // become a negative integer and sort before every other serial.
  if (token.serial > kLargestKey) {
    return std::unexpected(fail("token serial " + std::to_string(token.serial) +
                                " is beyond the largest a store keeps (" + std::to_string(kLargestKey) + ")"));
  }
  auto statement = use(Query::AddToken, true);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  s.bind(1, static_cast<std::int64_t>(token.serial));
  s.bind(2, to_column(token.epoch));
  s.bind(3, token.payload_hash);
  s.bind(4, token.authority);
  s.bind(5, token.signature);
  if (s.step() == SQLITE_DONE) return {};
  // A taken serial gets a message of its own; other errors are passed on as SQLite reports them.
  if (is_duplicate(store_.connection().extended_error())) {
    return std::unexpected(fail("token serial " + std::to_string(token.serial) + " is already stored"));
  }
  return std::unexpected(store_.sqlite_failure());
}

// The transaction is checked before the serial, so an ended transaction gives a failure even for a
// serial that can't be stored.
Result<std::optional<TokenRow>> SqliteTransaction::token(std::uint64_t serial) {
  auto statement = use(Query::Token, false);
  if (!statement) return std::unexpected(statement.error());
  if (serial > kLargestKey) return std::nullopt;  // never stored
  (*statement)->bind(1, static_cast<std::int64_t>(serial));
  return row(**statement, token_from);
}

// Storing the very same seal twice succeeds both times. The insert is tried first, and only when
// it adds no row is the stored seal looked up by its signature and compared.
Result<void> SqliteTransaction::add_seal(const SealRow& seal) {
  auto statement = use(Query::AddSeal, true);
  if (!statement) return std::unexpected(statement.error());
  {
    Statement& s = **statement;
    // The block around this guard ends the insert statement's use before the lookup starts.
    Resetting resetting(s);
    bind_seal(s, seal);
    if (s.step() != SQLITE_DONE) return std::unexpected(store_.sqlite_failure());
    // SQLITE_DONE alone does not prove that a row was added, so the change count decides. It
    // describes the latest completed write on the connection and must be read before another one
    // runs.
    if (sqlite3_changes(db()) == 1) return {};
  }
  // The signature is stored already: fine only for the very same seal.
  auto lookup = use(Query::SealBySignature, false);
  if (!lookup) return std::unexpected(lookup.error());
  (*lookup)->bind(1, seal.signature_hex);
  const auto stored = row(**lookup, seal_from);
  if (!stored) return std::unexpected(stored.error());
  // The outer optional may be empty, so it is tested before it is compared; a lookup that finds
  // nothing ends in the failure below as well.
  if (*stored && **stored == seal) return {};
  return std::unexpected(fail("another seal with signature " + seal.signature_hex + " is already stored"));
}

// Several seals may share one seal_id, hence a vector; an unknown id gives an empty one and not a
// failure.
Result<std::vector<SealRow>> SqliteTransaction::seals(std::string_view seal_id) {
  auto statement = use(Query::Seals, false);
  if (!statement) return std::unexpected(statement.error());
  (*statement)->bind(1, seal_id);
  return rows(**statement, seal_from);
}

Result<std::optional<ProposalRow>> SqliteTransaction::proposal(std::string_view id) {
  auto statement = use(Query::Proposal, false);
  if (!statement) return std::unexpected(statement.error());
  (*statement)->bind(1, id);
  return row(**statement, proposal_from);
}

Result<std::vector<ApprovalRow>> SqliteTransaction::approvals(std::string_view proposal_id) {
  auto statement = use(Query::Approvals, false);
  if (!statement) return std::unexpected(statement.error());
  (*statement)->bind(1, proposal_id);
  return rows(**statement, approval_from);
}

// Relies on the table's constraint to detect an id already taken, with no lookup beforehand.
Result<void> SqliteTransaction::add_proposal(const ProposalRow& proposal) {
  auto statement = use(Query::AddProposal, true);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  s.bind(1, proposal.id);
  s.bind(2, proposal.title);
  s.bind(3, proposal.destination);
  s.bind(4, to_column(proposal.amount));
  s.bind(5, to_column(proposal.required_approvals));
  s.bind(6, to_column(proposal.total_signers));
  s.bind(7, std::int64_t{proposal.executed ? 1 : 0});
  if (s.step() == SQLITE_DONE) return {};
  if (is_duplicate(store_.connection().extended_error())) {
    return std::unexpected(fail("proposal " + quoted(proposal.id) + " is already stored"));
  }
  return std::unexpected(store_.sqlite_failure());
}

// The database itself checks that the proposal exists and that the officer has not approved it
// before; the error code is then turned into the matching message.
Result<void> SqliteTransaction::add_approval(std::string_view proposal_id, const ApprovalRow& approval) {
  auto statement = use(Query::AddApproval, true);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  s.bind(1, proposal_id);
  s.bind(2, approval.officer);
  s.bind(3, approval.approval_digest);
  s.bind(4, to_column(approval.approved_at));
  if (s.step() == SQLITE_DONE) return {};
  // Kept in a variable because two different constraints are told apart by it.
  const int code = store_.connection().extended_error();
  if (code == SQLITE_CONSTRAINT_FOREIGNKEY) {
    return std::unexpected(fail("no proposal " + quoted(proposal_id) + " is stored"));
  }
  if (is_duplicate(code)) {
    return std::unexpected(
        fail(quoted(approval.officer) + " has already approved proposal " + quoted(proposal_id)));
  }
  return std::unexpected(store_.sqlite_failure());
}

Result<void> SqliteTransaction::set_executed(std::string_view proposal_id) {
  auto statement = use(Query::SetExecuted, true);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  s.bind(1, proposal_id);
  if (s.step() != SQLITE_DONE) return std::unexpected(store_.sqlite_failure());
  // An UPDATE that matches no row still ends with SQLITE_DONE, so only the count of changed rows
  // shows that the proposal is missing.
  if (sqlite3_changes(db()) == 0) return std::unexpected(fail("no proposal " + quoted(proposal_id) + " is stored"));
  return {};
}

// Gives nullopt for an empty ledger, which append_ledger and ledger_count both rely on.
Result<std::optional<LedgerRow>> SqliteTransaction::ledger_tip() {
  auto statement = use(Query::LedgerTip, false);
  if (!statement) return std::unexpected(statement.error());
  return row(**statement, ledger_from);
}

// Keeps the ledger a chain: sequences run from 1 without gaps, and each entry after the first
// names the hash of the one before. The write lock held since BEGIN IMMEDIATE keeps another
// connection from appending between reading the tip and inserting.
Result<void> SqliteTransaction::append_ledger(const LedgerRow& entry) {
  // ledger_tip asks only for read access, so without this check a read transaction could get a
  // complaint about the sequence instead of the real reason.
  if (auto ok = usable(true); !ok) return ok;
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  // With a tip at 41 the next is 42; an empty ledger starts at 1. The sum is unsigned, so even a
  // tip at kLargestKey does not overflow and is caught below.
  const std::uint64_t next = *tip ? (*tip)->sequence + 1 : 1;
  if (entry.sequence != next) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) +
                                " does not follow the tip: the next sequence is " + std::to_string(next)));
  }
  // The first entry has no predecessor, so its previous_hash is stored without a comparison.
  if (*tip && entry.previous_hash != (*tip)->hash) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) + " does not chain to entry " +
                                std::to_string((*tip)->sequence) + ": its previous hash is not that entry's hash"));
  }
  // entry.sequence equals next by now, so this also guards the cast to a signed integer below.
  if (next > kLargestKey) return std::unexpected(fail("the ledger is full"));
  auto statement = use(Query::AppendLedger, true);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  s.bind(1, static_cast<std::int64_t>(entry.sequence));
  s.bind(2, entry.event);
  s.bind(3, entry.account);
  s.bind(4, to_column(entry.amount));
  s.bind(5, to_column(entry.timestamp));
  s.bind(6, entry.previous_hash);
  s.bind(7, entry.hash);
  if (s.step() != SQLITE_DONE) return std::unexpected(store_.sqlite_failure());
  return {};
}

// Hands over one row at a time, so a large table is never held in memory whole. usable is checked
// once, before the first row.
template <class Row>
Result<void> SqliteTransaction::each(const char* sql, Row (*convert)(const Statement&),
                                     const std::function<bool(const Row&)>& visit) {
  if (auto ok = usable(false); !ok) return ok;
  auto statement = store_.connection().prepare(sql, false);
  // Here the error is only a reason, and fail puts the store's location in front of it.
  if (!statement) return std::unexpected(fail(statement.error()));
  for (;;) {
    const int rc = statement->step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(store_.sqlite_failure());
    // Stopping early counts as success; a caller that needs to know why it stopped must record
    // that in visit.
    if (!visit(convert(*statement))) return {};
  }
}

// Goes from the first entry to the tip, so visit can compare each previous_hash with the hash it
// saw last.
Result<void> SqliteTransaction::each_ledger_entry(const std::function<bool(const LedgerRow&)>& visit) {
  return each("SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger ORDER BY sequence",
              ledger_from, visit);
}

Result<void> SqliteTransaction::each_token(const std::function<bool(const TokenRow&)>& visit) {
  return each("SELECT serial, epoch, payload_hash, authority, signature FROM tokens ORDER BY serial", token_from,
              visit);
}

// A seal has no numeric key to sort by. SQLite normally gives a new row a rowid above the largest
// in use, which makes this the order of insertion.
Result<void> SqliteTransaction::each_seal(const std::function<bool(const SealRow&)>& visit) {
  return each("SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals ORDER BY rowid",
              seal_from, visit);
}

Result<void> SqliteTransaction::each_proposal(const std::function<bool(const ProposalRow&)>& visit) {
  return each("SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
              " ORDER BY rowid",
              proposal_from, visit);
}

// Nothing is counted: append_ledger numbers entries from 1 without gaps, so a tip with sequence 42
// means 42 entries. This stops being true if entries are ever removed or numbered otherwise.
Result<std::uint64_t> SqliteTransaction::ledger_count() {
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  return *tip ? (*tip)->sequence : 0;
}

// Read transactions may commit too, so usable is asked for read access only. It also stops a
// commit after SQLite has rolled back by itself, which would otherwise seem to concern work
// already lost.
Result<void> SqliteTransaction::commit() {
  if (auto ok = usable(false); !ok) return ok;
  // If COMMIT fails while the transaction stays open, for example because the store is busy, the
  // caller may try again or let the destructor roll back.
  if (auto committed = store_.run(Query::Commit); !committed) return committed;
  finished_ = true;
  store_.transaction_ended();
  return {};
}

}  // namespace

Result<std::unique_ptr<Transaction>> start_transaction(SqliteStore& store, Store::Mode mode) {
  // Made first: should BEGIN succeed and anything after it fail, its
  // destructor rolls back.
  auto transaction = std::make_unique<SqliteTransaction>(store, mode == Store::Mode::Write);
  // Returning here destroys the transaction, which also tells the store that it has ended.
  if (auto started = transaction->start(); !started) return std::unexpected(started.error());
  return transaction;
}

}  // namespace store::sqlite
