// The store's rules over a Backend: every check a transaction makes and every
// refusal it words, whichever database keeps the rows.
#include "store_impl.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/log_leaf.h"
#include "tlog/merkle.h"

namespace store {
namespace {

// Serials and sequences are stored as they are, to be ordered numerically.
constexpr std::uint64_t kLargestKey = std::numeric_limits<std::int64_t>::max();

// Unsigned values travel as the signed integers with the same bits.
std::int64_t bits(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }
// The way back from bits(): a stored -1 reads as 18446744073709551615, while values up to 2^63 - 1
// look the same on both sides.
std::uint64_t unsigned_at(const Row& row, int column) { return std::bit_cast<std::uint64_t>(row.integer(column)); }

// Adds the quote marks only and leaves a quote inside the text as it is, so the result is meant
// for messages.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The columns of each kind of row, as backend.h lists them.
TokenRow token_from(const Row& r) {
  return TokenRow{unsigned_at(r, 0), unsigned_at(r, 1), r.text(2), r.text(3), r.text(4)};
}

StandardTokenRow standard_token_from(const Row& r) {
  return StandardTokenRow{unsigned_at(r, 0), unsigned_at(r, 1), r.bytes(2)};
}

// A row of Walk::IssuedTokens: its kind, then both kinds' columns.
Transaction::AnyToken any_token_from(const Row& r) {
  // Kind 0 is a TokenRow and any other value a StandardTokenRow. Column 1 is the serial of both;
  // columns 2 to 5 belong to the first kind, 6 and 7 to the second.
  if (r.integer(0) == 0) {
    return TokenRow{unsigned_at(r, 1), unsigned_at(r, 2), r.text(3), r.text(4), r.text(5)};
  }
  return StandardTokenRow{unsigned_at(r, 1), unsigned_at(r, 6), r.bytes(7)};
}

// The fields are filled by position, not by name: four of them are texts, so a changed column
// order would still compile and swap them silently. The same holds for the other converters here.
SealRow seal_from(const Row& r) { return SealRow{r.text(0), r.text(1), r.text(2), r.text(3), unsigned_at(r, 4)}; }

ProposalRow proposal_from(const Row& r) {
  return ProposalRow{r.text(0),         r.text(1),         r.text(2), unsigned_at(r, 3), unsigned_at(r, 4),
                     unsigned_at(r, 5), r.flag(6)};
}

ApprovalRow approval_from(const Row& r) { return ApprovalRow{r.text(0), r.text(1), unsigned_at(r, 2)}; }

LedgerRow ledger_from(const Row& r) {
  return LedgerRow{unsigned_at(r, 0), r.text(1), r.text(2), unsigned_at(r, 3), unsigned_at(r, 4),
                   r.text(5),         r.text(6)};
}

// A row of Walk::Logged: the record of its kind, from the columns backend.h
// places it at.
LoggedRecord logged_from(const Row& r) {
  // Column 0 is the leaf, which each_logged() reads itself; column 1 is the kind. Each kind then
  // has its own block of columns, such as 7 to 9 for a standard token, and the blocks of the other
  // kinds are not looked at.
  switch (r.integer(1)) {
    case 0:
      return TokenRow{unsigned_at(r, 2), unsigned_at(r, 3), r.text(4), r.text(5), r.text(6)};
    case 1:
      return StandardTokenRow{unsigned_at(r, 7), unsigned_at(r, 8), r.bytes(9)};
    case 2:
      return SealRow{r.text(10), r.text(11), r.text(12), r.text(13), unsigned_at(r, 14)};
    case 3:
      // A proposal is logged as not yet executed whatever its row says now, because its execution
      // is a record of its own. Reading the current flag here would change the leaf's bytes once
      // the proposal is executed, and check_log() would report it as altered.
      return ProposalRow{r.text(15), r.text(16), r.text(17), unsigned_at(r, 18), unsigned_at(r, 19),
                         unsigned_at(r, 20), false};
    case 4:
      return LoggedApproval{r.text(21), ApprovalRow{r.text(22), r.text(23), unsigned_at(r, 24)}};
    case 5:
      return LoggedExecution{r.text(25)};
    // Any kind not named above is read as a ledger entry, which also gives the switch an answer on
    // every path.
    default:
      return LedgerRow{unsigned_at(r, 26), r.text(27), r.text(28), unsigned_at(r, 29), unsigned_at(r, 30),
                       r.text(31), r.text(32)};
  }
}

// Fills what is missing with zero bytes and cuts what is too long, without a word. A caller to
// whom the length matters must check it, as log_hash() does.
LogHash hash_from(std::string_view bytes) {
  LogHash hash{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), hash.size()), hash.begin());
  return hash;
}

// "seal 'x'", "token serial 5", ...: a record as a refusal names it.
std::string record_name(const LoggedRecord& record) {
  // One overload for each kind of record: std::visit does not compile when a kind added to
  // LoggedRecord has none here.
  struct Names {
    std::string operator()(const TokenRow& t) const { return "token serial " + std::to_string(t.serial); }
    std::string operator()(const StandardTokenRow& t) const {
      return "standard token serial " + std::to_string(t.serial);
    }
    std::string operator()(const SealRow& s) const { return "seal " + quoted(s.seal_id); }
    std::string operator()(const ProposalRow& p) const { return "proposal " + quoted(p.id); }
    std::string operator()(const LoggedApproval& a) const {
      return "approval of proposal " + quoted(a.proposal_id) + " by " + quoted(a.approval.officer);
    }
    std::string operator()(const LoggedExecution& e) const { return "execution of proposal " + quoted(e.proposal_id); }
    std::string operator()(const LedgerRow& l) const { return "ledger entry " + std::to_string(l.sequence); }
  };
  return std::visit(Names{}, record);
}

// Owns the backend and lets one transaction at a time use it. Transactions hold plain references
// to both, so the store has to outlive the transaction it handed out.
class StoreImpl final : public Store {
 public:
  explicit StoreImpl(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  Result<std::unique_ptr<Transaction>> begin(Mode mode) override;
  const std::string& location() const override { return backend_->location(); }
  bool keeps_log() const override { return backend_->keeps_log(); }

  Backend& backend() { return *backend_; }
  // Called once for each transaction, by its successful commit() or else by its destructor; until
  // then begin() refuses another one.
  void transaction_ended() { in_transaction_ = false; }

 private:
  std::unique_ptr<Backend> backend_;
  bool in_transaction_ = false;
};

// One transaction over the store's backend. A record is added in three steps: next_leaf() gives
// its leaf number, the row is written with that number, and appended() puts its hashes in the log.
// The token counter and the log's size change in memory only and reach the database in commit(),
// so a transaction destroyed without a commit leaves nothing of them.
class TransactionImpl final : public Transaction {
 public:
  TransactionImpl(StoreImpl& store, bool writable) : store_(store), backend_(store.backend()), writable_(writable) {}
  ~TransactionImpl() override {
    // finished_ is set only by a commit that succeeded, so a failed commit is rolled back here and
    // the store is free for the next transaction.
    if (finished_) return;
    backend_.roll_back();
    store_.transaction_ended();
  }

  Result<std::optional<std::uint64_t>> last_serial() override;
  Result<std::optional<NewestToken>> newest_token() override;
  Result<void> add_token(const TokenRow& token) override;
  Result<std::optional<TokenRow>> token(std::uint64_t serial) override;
  Result<void> add_standard_token(const StandardTokenRow& token) override;
  Result<std::optional<StandardTokenRow>> standard_token(std::uint64_t serial) override;
  Result<void> raise_issued(std::optional<std::uint64_t> last_serial, std::optional<NewestToken> newest) override;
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
  Result<void> each_standard_token(const std::function<bool(const StandardTokenRow&)>& visit) override;
  Result<void> each_issued_token(const std::function<bool(const AnyToken&)>& visit) override;
  Result<void> each_seal(const std::function<bool(const SealRow&)>& visit) override;
  Result<void> each_proposal(const std::function<bool(const ProposalRow&)>& visit) override;
  Result<std::uint64_t> log_size() override;
  Result<LogHash> log_hash(unsigned level, std::uint64_t index) override;
  Result<std::optional<std::uint64_t>> token_leaf(std::uint64_t serial) override;
  Result<std::optional<std::uint64_t>> seal_leaf(std::string_view signature_hex) override;
  Result<void> each_logged(
      const std::function<bool(std::optional<std::uint64_t>, const LoggedRecord&)>& visit) override;
  Result<LogCheck> check_log() override;
  Result<void> keep_checkpoint(const KeptCheckpoint& checkpoint) override;
  Result<std::optional<KeptCheckpoint>> newest_checkpoint() override;
  Result<std::optional<KeptCheckpoint>> checkpoint_at(std::uint64_t size) override;
  Result<void> commit() override;

  // Adds the hashes of the records an upgrade gave leaves to.
  Result<void> complete_log() {
    if (auto edge = frontier(); !edge) return std::unexpected(edge.error());
    return {};
  }

 private:
  // Words the refusal and changes nothing: a caller may go on after a refused call unless lost_
  // was set as well.
  Failure fail(std::string_view reason) const { return in_store(backend_.location(), reason); }
  Failure no_proposal(std::string_view id) const { return fail("no proposal " + quoted(id) + " is stored"); }
  // The token counter's row: the last serial issued and the newest token.
  struct Issued {
    // Empty when the stored column is null, which is not the same as a last serial of 0.
    std::optional<std::uint64_t> last;
    // Newest by time, not by serial: a token with a higher serial but an earlier time moves last
    // and leaves this alone.
    std::optional<NewestToken> newest;
  };
  Result<Issued> issued();
  // Adds a token of either kind through insert (the rows it wrote), after
  // the counter's checks, then moves the counter on.
  template <class Insert>
  Result<void> add_issued(std::uint64_t serial, std::uint64_t time_ms, Insert insert);
  // Nothing when this transaction may take the call.
  Result<void> usable(bool writes) const;
  // A server that went away is kept as the answer to every later call: the
  // transaction went with it.
  template <class T>
  Result<T> kept(Result<T> result);
  // The backend's statements, run only when usable.
  Result<std::int64_t> write(Query query, std::initializer_list<Value> values);
  // The visitor's answer says whether to go on: one() returns false after its first row, all()
  // returns true to see the rest.
  Result<void> read(Query query, std::initializer_list<Value> values, const Visit& visit);
  template <class T>
  Result<std::optional<T>> one(Query query, std::initializer_list<Value> values, T (*convert)(const Row&));
  template <class T>
  Result<std::vector<T>> all(Query query, std::initializer_list<Value> values, T (*convert)(const Row&));
  template <class T>
  Result<void> each(Walk walk, T (*convert)(const Row&), const std::function<bool(const T&)>& visit);

  // The log's right edge, read at the first append of this transaction
  // (after completing the hashes of records an upgrade gave leaves to) and
  // kept up to date by each append.
  Result<tlog::Frontier*> frontier();
  // For queries that answer with one row of the log's state. No row is a failure, not a zero.
  Result<std::uint64_t> one_number(Query query);
  // The reader holds this transaction's pointer and must not be used after the transaction is
  // gone.
  tlog::HashReader hash_reader();
  // The leaf the next record gets.
  Result<std::uint64_t> next_leaf();
  // Writes the hashes of the record just added at next_leaf(). A failure
  // here ends the transaction: its row would be kept without its leaf.
  Result<void> appended(const LoggedRecord& record);
  // Asked apart from usable(): a store without a log can still have its rows read, and only calls
  // that need the log are refused.
  Result<void> log_usable() const;

  StoreImpl& store_;
  Backend& backend_;
  bool writable_;
  // Becomes true only after the backend has committed; from then on usable() refuses further work
  // and the destructor has nothing to undo.
  bool finished_ = false;
  // Set when the backend is unavailable or when a record could not be logged. usable() then
  // returns it to later calls, commit() included, so what was written so far ends in a rollback.
  std::optional<Failure> lost_;
  std::optional<tlog::Frontier> frontier_;
  bool log_grown_ = false;  // leaves appended since the log's size was written
  // The token counter as read at the first call that needs it and moved on
  // by each token added; written back once, at commit.
  std::optional<Issued> issued_;
  // Tells commit() that issued_ differs from the stored row; a counter that was merely read is not
  // written back.
  bool issued_changed_ = false;
};

Result<void> TransactionImpl::usable(bool writes) const {
  // The order decides which reason the caller gets. lost_ holds the first cause, so it is asked
  // before the general answer about a rollback further down.
  if (finished_) return std::unexpected(fail("the transaction has ended"));
  if (lost_) return std::unexpected(*lost_);
  if (writes && !writable_) return std::unexpected(fail("cannot write in a read transaction"));
  // SQLite rolls a transaction back by itself after some failures (disk
  // full, I/O error), a server after any failed statement; going on would
  // run outside any transaction.
  if (backend_.rolled_back()) return std::unexpected(fail("the transaction was rolled back after an earlier failure"));
  return {};
}

template <class T>
Result<T> TransactionImpl::kept(Result<T> result) {
  // Other kinds of failure go through unrecorded, so a statement that was merely refused does not
  // by itself end the transaction here.
  if (!result && result.error().kind == Failure::Kind::Unavailable) lost_ = result.error();
  return result;
}

Result<std::int64_t> TransactionImpl::write(Query query, std::initializer_list<Value> values) {
  if (auto ok = usable(true); !ok) return std::unexpected(ok.error());
  // The number returned is the count of rows written. Callers compare it with 0 to learn that a
  // row was there already or that there was nothing to update.
  return kept(backend_.write(query, values));
}

Result<void> TransactionImpl::read(Query query, std::initializer_list<Value> values, const Visit& visit) {
  if (auto ok = usable(false); !ok) return ok;
  return kept(backend_.read(query, values, visit));
}

template <class T>
Result<std::optional<T>> TransactionImpl::one(Query query, std::initializer_list<Value> values,
                                              T (*convert)(const Row&)) {
  // Stays empty when no row matches, which is a success and not a failure. Should several rows
  // match, only the first is converted.
  std::optional<T> found;
  auto done = read(query, values, [&](const Row& row) {
    found = convert(row);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

template <class T>
Result<std::vector<T>> TransactionImpl::all(Query query, std::initializer_list<Value> values,
                                            T (*convert)(const Row&)) {
  // No match gives an empty vector, not a failure.
  std::vector<T> found;
  auto done = read(query, values, [&](const Row& row) {
    found.push_back(convert(row));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

template <class T>
Result<void> TransactionImpl::each(Walk walk, T (*convert)(const Row&), const std::function<bool(const T&)>& visit) {
  if (auto ok = usable(false); !ok) return ok;
  // Rows are converted and handed over one by one, so the length of the table does not matter for
  // memory. A visitor that returns false ends the walk early, and that counts as success.
  return kept(backend_.walk(walk, [&](const Row& row) { return visit(convert(row)); }));
}

// Reads the counter once and answers from memory after that. The result is a copy: a caller that
// then changes issued_ still holds the values from before, as add_issued() relies on.
Result<TransactionImpl::Issued> TransactionImpl::issued() {
  if (auto ok = usable(false); !ok) return std::unexpected(ok.error());
  if (issued_) return *issued_;
  std::optional<Issued> found;
  // The value is made before its columns are read, so a row with null columns is a counter that
  // has issued nothing, while no row at all leaves found empty and is reported as damage. Columns
  // 1 and 2 are one pair, and the null test on column 1 speaks for both.
  auto done = read(Query::Issued, {}, [&](const Row& row) {
    found.emplace();
    if (!row.is_null(0)) found->last = unsigned_at(row, 0);
    if (!row.is_null(1)) found->newest = NewestToken{unsigned_at(row, 1), unsigned_at(row, 2)};
    return false;
  });
  if (!done) return std::unexpected(done.error());
  // Every store has the row from its making or its upgrade on.
  if (!found) return std::unexpected(fail("its token counter is missing; the store was damaged"));
  issued_ = found;
  return *found;
}

Result<std::optional<std::uint64_t>> TransactionImpl::last_serial() {
  // Answered from the cached counter, so tokens added earlier in this transaction count although
  // commit() has not written them yet.
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  return found->last;
}

Result<std::optional<NewestToken>> TransactionImpl::newest_token() {
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  return found->newest;
}

// Every check that can refuse the token comes before insert, so a refusal here leaves neither a
// row nor a leaf behind. Serials must rise but may skip: after 7, both 8 and 20 are taken, 7 and 5
// are refused.
template <class Insert>
Result<void> TransactionImpl::add_issued(std::uint64_t serial, std::uint64_t time_ms, Insert insert) {
  if (auto ok = usable(true); !ok) return ok;
  // next_leaf() would refuse as well, but only inside insert; asked here, the missing log is the
  // reason given before serials are compared.
  if (auto ok = log_usable(); !ok) return ok;
  const std::string named = "token serial " + std::to_string(serial);
  // From 2^63 on, bits() would make the serial negative, and the database would sort it below all
  // the others.
  if (serial > kLargestKey) {
    return std::unexpected(fail(named + " is beyond the largest a store keeps (" + std::to_string(kLargestKey) + ")"));
  }
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  // Looked up in both tables whatever the counter says: a counter edited
  // behind the program's back must not let one serial name two tokens.
  bool stored = false;
  // The assignment yields true and its negation false, so the first row found sets the flag and
  // stops the read in one expression.
  auto looked = read(Query::SerialStored, {bits(serial)}, [&](const Row&) { return !(stored = true); });
  if (!looked) return looked;
  if (stored) return std::unexpected(fail(named + " is already stored"));
  // With no serial issued yet there is nothing to compare with, and any serial up to the largest
  // key passes, 0 included.
  if (found->last && serial <= *found->last) {
    return std::unexpected(fail(named + " is not above the last serial issued (" + std::to_string(*found->last) + ")"));
  }
  const auto added = insert();
  if (!added) return std::unexpected(added.error());
  // No row written means the insert itself met the serial, so the answer is the same as for the
  // lookup above.
  if (*added == 0) return std::unexpected(fail(named + " is already stored"));
  // issued() filled issued_ above, so it can be written through here. The counter moves only after
  // the row and its hashes are in.
  issued_->last = serial;
  // At equal times the later token wins. With serial 9 at time 1000 as the newest, serial 10 at
  // 1000 takes its place, while serial 10 at 999 leaves it.
  if (!found->newest || time_ms >= found->newest->time_ms) issued_->newest = NewestToken{serial, time_ms};
  issued_changed_ = true;
  return {};
}

Result<void> TransactionImpl::add_token(const TokenRow& token) {
  // The leaf is asked for first because the row stores its number; the hashes come last because
  // only a row really written may enter the log.
  return add_issued(token.serial, token_time_ms(token.epoch), [&]() -> Result<std::int64_t> {
    const auto leaf = next_leaf();
    if (!leaf) return std::unexpected(leaf.error());
    const auto added = write(Query::AddToken, {bits(token.serial), bits(token.epoch), token.payload_hash,
                                               token.authority, token.signature, bits(*leaf)});
    // A failure, or no row written, goes back before anything is hashed, so the leaf number stays
    // free for the next record.
    if (!added || *added == 0) return added;
    if (auto logged = appended(token); !logged) return std::unexpected(logged.error());
    return added;
  });
}

Result<std::optional<TokenRow>> TransactionImpl::token(std::uint64_t serial) {
  // Has to come before the range test, which answers without the backend: an ended transaction
  // must refuse, not say that there is no such token.
  if (auto ok = usable(false); !ok) return std::unexpected(ok.error());
  if (serial > kLargestKey) return std::nullopt;  // never stored
  return one(Query::Token, {bits(serial)}, token_from);
}

Result<void> TransactionImpl::add_standard_token(const StandardTokenRow& token) {
  // The time goes to the counter as it is, where add_token() derives it from the epoch. Both kinds
  // of token share one counter and one log, so their serials rise together.
  return add_issued(token.serial, token.gen_time_ms, [&]() -> Result<std::int64_t> {
    const auto leaf = next_leaf();
    if (!leaf) return std::unexpected(leaf.error());
    const auto added =
        write(Query::AddStandardToken, {bits(token.serial), bits(token.gen_time_ms), Bytes{token.der}, bits(*leaf)});
    if (!added || *added == 0) return added;
    if (auto logged = appended(token); !logged) return std::unexpected(logged.error());
    return added;
  });
}

Result<std::optional<StandardTokenRow>> TransactionImpl::standard_token(std::uint64_t serial) {
  if (auto ok = usable(false); !ok) return std::unexpected(ok.error());
  if (serial > kLargestKey) return std::nullopt;  // never stored
  return one(Query::StandardToken, {bits(serial)}, standard_token_from);
}

// Moves the token counter without adding a token. A part left empty stays as it is; a part that is
// given may repeat the present value but not fall behind it. Like the tokens' own changes, the new
// counter is written at commit.
Result<void> TransactionImpl::raise_issued(std::optional<std::uint64_t> last_serial,
                                           std::optional<NewestToken> newest) {
  if (auto ok = usable(true); !ok) return ok;
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  if (last_serial) {
    if (*last_serial > kLargestKey) {
      return std::unexpected(fail("last serial " + std::to_string(*last_serial) +
                                  " is beyond the largest a store keeps (" + std::to_string(kLargestKey) + ")"));
    }
    // Equal is allowed here, unlike in add_issued(): with 40 as the last serial, 40 and 41 are
    // accepted and 39 is refused.
    if (found->last && *last_serial < *found->last) {
      return std::unexpected(fail("the last serial issued cannot go back from " + std::to_string(*found->last) +
                                  " to " + std::to_string(*last_serial)));
    }
    issued_->last = last_serial;
    issued_changed_ = true;
  }
  if (newest) {
    // Only the times are compared; the serials appear in the refusal to name the two tokens.
    if (found->newest && newest->time_ms < found->newest->time_ms) {
      return std::unexpected(fail("the newest token cannot go back from serial " +
                                  std::to_string(found->newest->serial) + " to an older one, serial " +
                                  std::to_string(newest->serial)));
    }
    issued_->newest = newest;
    issued_changed_ = true;
  }
  return {};
}

// Adding the same seal twice is a success, so a caller may repeat the call. The signature is what
// must be unique, not the seal's id.
Result<void> TransactionImpl::add_seal(const SealRow& seal) {
  const auto leaf = next_leaf();
  if (!leaf) return std::unexpected(leaf.error());
  const auto added = write(Query::AddSeal, {seal.seal_id, seal.document_hash, seal.signature_hex,
                                            seal.signer_identity, bits(seal.signed_at), bits(*leaf)});
  if (!added) return std::unexpected(added.error());
  // Only a row really written is logged. Below this line nothing was added, and the leaf number
  // asked for above is still unused.
  if (*added != 0) return appended(seal);
  // The signature is stored already: fine only for the very same seal.
  const auto stored = one(Query::SealBySignature, {seal.signature_hex}, seal_from);
  if (!stored) return std::unexpected(stored.error());
  // The repeated seal gets no second leaf. When no seal was found the empty optional compares
  // unequal too and falls through to the refusal.
  if (*stored == seal) return {};
  return std::unexpected(fail("another seal with signature " + seal.signature_hex + " is already stored"));
}

Result<std::vector<SealRow>> TransactionImpl::seals(std::string_view seal_id) {
  // One id may have several seals, because only signatures are kept apart; an unknown id gives an
  // empty list.
  return all(Query::Seals, {seal_id}, seal_from);
}

Result<std::optional<ProposalRow>> TransactionImpl::proposal(std::string_view id) {
  return one(Query::Proposal, {id}, proposal_from);
}

Result<std::vector<ApprovalRow>> TransactionImpl::approvals(std::string_view proposal_id) {
  return all(Query::Approvals, {proposal_id}, approval_from);
}

Result<void> TransactionImpl::add_proposal(const ProposalRow& p) {
  // An executed proposal added whole is two records: the proposal, then
  // its execution.
  const auto leaf = next_leaf();
  if (!leaf) return std::unexpected(leaf.error());
  // The execution takes the leaf right after the proposal's: with 12 as the next leaf, the
  // proposal holds 12 and its execution 13. For a proposal not executed, -1 is passed, a number no
  // leaf has.
  const std::int64_t executed_leaf = p.executed ? bits(*leaf + 1) : -1;
  const auto added = write(Query::AddProposal, {p.id, p.title, p.destination, bits(p.amount),
                                                bits(p.required_approvals), bits(p.total_signers), p.executed,
                                                bits(*leaf), executed_leaf});
  if (!added) return std::unexpected(added.error());
  if (*added == 0) return std::unexpected(fail("proposal " + quoted(p.id) + " is already stored"));
  // The hashed copy says not executed, just as logged_from() builds the record when the row is
  // read back, so both give the same leaf bytes.
  ProposalRow proposed = p;
  proposed.executed = false;
  // The two appends must come in this order, since each takes the next free leaf and the row
  // already names the proposal's first and the execution's second.
  if (auto logged = appended(proposed); !logged) return logged;
  if (p.executed) return appended(LoggedExecution{p.id});
  return {};
}

Result<void> TransactionImpl::add_approval(std::string_view proposal_id, const ApprovalRow& approval) {
  const auto leaf = next_leaf();
  if (!leaf) return std::unexpected(leaf.error());
  const auto added = write(Query::AddApproval, {proposal_id, approval.officer, approval.approval_digest,
                                                bits(approval.approved_at), bits(*leaf)});
  if (!added) return std::unexpected(added.error());
  if (*added != 0) return appended(LoggedApproval{std::string(proposal_id), approval});
  // Not written: either there is no such proposal or the officer approved it.
  const auto proposal = this->proposal(proposal_id);
  if (!proposal) return std::unexpected(proposal.error());
  if (!*proposal) return std::unexpected(no_proposal(proposal_id));
  return std::unexpected(fail(quoted(approval.officer) + " has already approved proposal " + quoted(proposal_id)));
}

// Marking a proposal as executed twice is a success, but only the first call changes a row and
// adds a leaf, so the log holds one execution for it.
Result<void> TransactionImpl::set_executed(std::string_view proposal_id) {
  const auto leaf = next_leaf();
  if (!leaf) return std::unexpected(leaf.error());
  const auto updated = write(Query::SetExecuted, {proposal_id, bits(*leaf)});
  if (!updated) return std::unexpected(updated.error());
  if (*updated != 0) return appended(LoggedExecution{std::string(proposal_id)});
  // Executed already (nothing more to log), or not stored.
  bool stored = false;
  auto looked = read(Query::ProposalStored, {proposal_id}, [&](const Row&) { return !(stored = true); });
  if (!looked) return looked;
  if (!stored) return std::unexpected(no_proposal(proposal_id));
  return {};
}

// Read from the database at each call and not cached, so append_ledger() also sees entries added
// earlier in the same transaction. Empty when the ledger has no entry.
Result<std::optional<LedgerRow>> TransactionImpl::ledger_tip() { return one(Query::LedgerTip, {}, ledger_from); }

Result<void> TransactionImpl::append_ledger(const LedgerRow& entry) {
  // Asked here because ledger_tip() is content with a read transaction: without it, a caller who
  // may not write could be told about a wrong sequence instead.
  if (auto ok = usable(true); !ok) return ok;
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  // Sequences start at 1 and have no gaps: an empty ledger takes entry 1, and after entry 41 only
  // 42 fits.
  const std::uint64_t next = *tip ? (*tip)->sequence + 1 : 1;
  if (entry.sequence != next) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) +
                                " does not follow the tip: the next sequence is " + std::to_string(next)));
  }
  // An empty ledger has no hash to compare with, so the first entry's previous hash is stored as
  // given.
  if (*tip && entry.previous_hash != (*tip)->hash) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) + " does not chain to entry " +
                                std::to_string((*tip)->sequence) + ": its previous hash is not that entry's hash"));
  }
  // Reached when the tip already has the largest key: the next sequence would be 2^63, which
  // bits() turns negative, and it would sort before entry 1.
  if (next > kLargestKey) return std::unexpected(fail("the ledger is full"));
  const auto leaf = next_leaf();
  if (!leaf) return std::unexpected(leaf.error());
  const auto added = write(Query::AppendLedger, {bits(entry.sequence), entry.event, entry.account, bits(entry.amount),
                                                 bits(entry.timestamp), entry.previous_hash, entry.hash, bits(*leaf)});
  if (!added) return std::unexpected(added.error());
  return appended(entry);
}

Result<std::uint64_t> TransactionImpl::ledger_count() {
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  // append_ledger() numbers entries from 1 without gaps, so the tip's sequence is the count and no
  // rows need counting.
  return *tip ? (*tip)->sequence : 0;
}

Result<void> TransactionImpl::each_ledger_entry(const std::function<bool(const LedgerRow&)>& visit) {
  return each(Walk::Ledger, ledger_from, visit);
}

Result<void> TransactionImpl::each_token(const std::function<bool(const TokenRow&)>& visit) {
  return each(Walk::Tokens, token_from, visit);
}

Result<void> TransactionImpl::each_standard_token(const std::function<bool(const StandardTokenRow&)>& visit) {
  return each(Walk::StandardTokens, standard_token_from, visit);
}

Result<void> TransactionImpl::each_issued_token(const std::function<bool(const AnyToken&)>& visit) {
  return each(Walk::IssuedTokens, any_token_from, visit);
}

Result<void> TransactionImpl::each_seal(const std::function<bool(const SealRow&)>& visit) {
  return each(Walk::Seals, seal_from, visit);
}

Result<void> TransactionImpl::each_proposal(const std::function<bool(const ProposalRow&)>& visit) {
  return each(Walk::Proposals, proposal_from, visit);
}

Result<void> TransactionImpl::log_usable() const {
  // Depends on the backend alone and not on the state of the transaction, so callers that go on to
  // the database still pass through usable().
  if (backend_.keeps_log()) return {};
  return std::unexpected(fail("it was made by an older version of this program and is read-only here, so it holds "
                              "no log yet: open it once where it can be written to add the log"));
}

Result<std::uint64_t> TransactionImpl::one_number(Query query) {
  // An optional, so that the 0 of an empty log can be told from a missing row.
  std::optional<std::uint64_t> found;
  auto done = read(query, {}, [&](const Row& row) {
    found = unsigned_at(row, 0);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  if (!found) return std::unexpected(fail("its log state is missing; the store was damaged"));
  return *found;
}

// Lets the tree code read stored hashes through log_hash(). Only the message of a failure passes
// through, not its kind, so a caller that must tell a lost server from a damaged log looks at
// lost_ afterwards, as check_log() does.
tlog::HashReader TransactionImpl::hash_reader() {
  return [this](unsigned level, std::uint64_t index) -> std::expected<tlog::Hash, std::string> {
    auto hash = log_hash(level, index);
    if (!hash) return std::unexpected(hash.error().message);
    return *hash;
  };
}

// Compares two stored numbers: how many leaves the records hold and how many of them have hashes.
// With 10 leaves and 6 hashed, the walk below hashes leaves 6 to 9. The pointer returned goes into
// frontier_ and is good until appended() fails and resets it.
Result<tlog::Frontier*> TransactionImpl::frontier() {
  if (frontier_) return &*frontier_;
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  const auto size = one_number(Query::LogSize);
  if (!size) return std::unexpected(size.error());
  const auto hashed = one_number(Query::HashedSize);
  if (!hashed) return std::unexpected(hashed.error());
  if (*hashed > *size) {
    return std::unexpected(fail("its log holds hashes of " + std::to_string(*hashed) + " leaves but has " +
                                std::to_string(*size) + "; the store was damaged"));
  }
  // Rebuilt from the hashes already stored. The reader goes through log_hash(), which does not ask
  // for the frontier, so this does not call itself.
  auto edge = tlog::Frontier::from(*hashed, hash_reader());
  if (!edge) return std::unexpected(fail("its log is damaged: " + edge.error()));
  if (*hashed < *size) {
    // Records an upgrade gave leaves to, kept before the log: their hashes
    // are made now, in leaf order.
    if (auto ok = usable(true); !ok) return std::unexpected(ok.error());
    // The visitor can only say stop, so the reason is carried out of the walk in this variable and
    // looked at after the walk's own result.
    std::optional<Failure> failed;
    auto walked = each_logged([&](std::optional<std::uint64_t> leaf, const LoggedRecord& record) {
      // Records in no leaf, and those whose hashes are there already, are passed over.
      if (!leaf || *leaf < *hashed) return true;
      // The edge's size is the next leaf due. When leaf 7 is due, a record at 8 shows a gap and
      // one at 6 a leaf held twice; in both cases leaf 7 is the one reported.
      if (*leaf != edge->size()) {
        failed = fail("its log's leaf " + std::to_string(edge->size()) + " is held by no record; the store was damaged");
        return false;
      }
      // One leaf can complete several subtrees, and each of them is stored. Leaf 3 brings its own
      // hash, the one over leaves 2 and 3 (level 1, index 1) and the one over leaves 0 to 3 (level
      // 2, index 0).
      for (const auto& node : edge->append(tlog::leaf_hash(leaf_bytes(record)))) {
        auto added = write(Query::AddLogHash,
                           {std::int64_t{node.level}, bits(node.index),
                            Bytes{std::string_view(reinterpret_cast<const char*>(node.hash.data()), node.hash.size())}});
        if (!added) {
          failed = added.error();
          return false;
        }
      }
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (failed) return std::unexpected(*failed);
    // Catches leaves missing at the end, which the test inside the walk cannot see: with 10 leaves
    // claimed and the last record at leaf 8, the edge stops at 9.
    if (edge->size() != *size) {
      return std::unexpected(
          fail("its log's leaf " + std::to_string(edge->size()) + " is held by no record; the store was damaged"));
    }
  }
  // Kept only once it is complete, so a failed attempt leaves frontier_ empty. log_grown_ is not
  // set here, because the stored size already counts the leaves just hashed.
  frontier_ = std::move(*edge);
  return &*frontier_;
}

// Leaves count from 0, so the log's size is the next leaf's number: a log of 5 leaves gives 5.
// Nothing is reserved; the number is used up by appended(), so no other record may be added
// between the two calls.
Result<std::uint64_t> TransactionImpl::next_leaf() {
  if (auto ok = usable(true); !ok) return std::unexpected(ok.error());
  const auto edge = frontier();
  if (!edge) return std::unexpected(edge.error());
  return (*edge)->size();
}

Result<void> TransactionImpl::appended(const LoggedRecord& record) {
  // The lambda brings all failures to one place, so that the clean-up below runs whichever step
  // failed.
  auto result = [&]() -> Result<void> {
    const auto edge = frontier();
    if (!edge) return std::unexpected(edge.error());
    // Keeps the size within the largest key, so that bits() never makes it negative when commit()
    // writes it.
    if ((*edge)->size() >= kLargestKey) return std::unexpected(fail("the log is full"));
    // The edge in memory moves on before the hashes are written; if a write then fails, it is
    // ahead of the database.
    for (const auto& node : (*edge)->append(tlog::leaf_hash(leaf_bytes(record)))) {
      const std::string_view hash(reinterpret_cast<const char*>(node.hash.data()), node.hash.size());
      auto added = write(Query::AddLogHash, {std::int64_t{node.level}, bits(node.index), Bytes{hash}});
      if (!added) return std::unexpected(added.error());
    }
    // The size is written once, at commit: a batch of records costs one
    // update of the log's state, not one each.
    log_grown_ = true;
    return {};
  }();
  if (!result) {
    // The edge may hold a leaf whose hashes were not all stored, so it is dropped and not used
    // again.
    frontier_.reset();
    // A reason kept earlier, such as a server that went away, is the real cause and stays. This
    // call still returns its own error; later calls get lost_, and since commit() is among them
    // the row without its hashes cannot be committed.
    if (!lost_) lost_ = fail("the transaction was abandoned: the " + record_name(record) + " could not be logged (" +
                             result.error().message + ")");
  }
  return result;
}

Result<std::uint64_t> TransactionImpl::log_size() {
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  // The edge already counts leaves added in this transaction, while the stored size is brought up
  // to date only at commit.
  if (frontier_) return frontier_->size();
  return one_number(Query::LogSize);
}

Result<LogHash> TransactionImpl::log_hash(unsigned level, std::uint64_t index) {
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  std::optional<LogHash> found;
  bool wrong_size = false;
  // Refuses places that a 63-bit leaf number cannot lead to; without this test, bits() would turn
  // a large index into a negative key.
  if (index > kLargestKey || level > 63) return std::unexpected(fail("no log hash at that place"));
  auto done = read(Query::LogHash, {std::int64_t{level}, bits(index)}, [&](const Row& row) {
    const std::string bytes = row.bytes(0);
    // Noted apart because hash_from() pads or cuts to the right length, after which a damaged
    // value would look like a whole hash.
    wrong_size = bytes.size() != 32;
    found = hash_from(bytes);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  // A hash of the wrong length counts as a missing one. A read that failed has returned above and
  // is not reported as damage.
  if (!found || wrong_size) {
    return std::unexpected(fail("its log's hash at level " + std::to_string(level) + ", index " +
                                std::to_string(index) + " is missing; the store was damaged"));
  }
  return *found;
}

Result<std::optional<std::uint64_t>> TransactionImpl::token_leaf(std::uint64_t serial) {
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  if (serial > kLargestKey) return std::nullopt;
  std::optional<std::uint64_t> found;
  auto done = read(Query::TokenLeaf, {bits(serial)}, [&](const Row& row) {
    // A token whose leaf is null gives the same empty answer as a serial that is not stored.
    if (!row.is_null(0)) found = unsigned_at(row, 0);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

// Looks the seal up by its signature, which add_seal() keeps unique; a seal id could match
// several. Empty when there is no such seal or it has no leaf.
Result<std::optional<std::uint64_t>> TransactionImpl::seal_leaf(std::string_view signature_hex) {
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  std::optional<std::uint64_t> found;
  auto done = read(Query::SealLeaf, {signature_hex}, [&](const Row& row) {
    if (!row.is_null(0)) found = unsigned_at(row, 0);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

Result<void> TransactionImpl::each_logged(
    const std::function<bool(std::optional<std::uint64_t>, const LoggedRecord&)>& visit) {
  if (auto ok = log_usable(); !ok) return ok;
  if (auto ok = usable(false); !ok) return ok;
  // A record without a leaf is handed over with an empty number and not left out, because
  // check_log() has to report it; frontier() skips it by itself.
  return kept(backend_.walk(Walk::Logged, [&](const Row& row) {
    const std::optional<std::uint64_t> leaf =
        row.is_null(0) ? std::nullopt : std::optional<std::uint64_t>(unsigned_at(row, 0));
    return visit(leaf, logged_from(row));
  }));
}

Result<LogCheck> TransactionImpl::check_log() {
  const auto size = log_size();
  if (!size) return std::unexpected(size.error());
  LogCheck check;
  check.size = *size;
  const auto broken_at = [&](std::uint64_t leaf, std::string what) {
    // Keeps the lowest leaf reported and, for the same leaf, the first reason: after reports for
    // 9, 4 and 4 again, the first one for 4 remains. The passes can therefore report in any order.
    if (!check.broken || leaf < check.broken->leaf) check.broken = LogCheck::Broken{leaf, std::move(what)};
  };
  // The rows come in leaf order, so that a leaf held twice is held by
  // neighbours and one held by none is a gap: constant memory, whatever size
  // the log state claims.
  std::uint64_t unheld = 0;  // the first leaf not held yet
  std::optional<std::uint64_t> previous;
  // Leaves whose stored hash is not their row's, in order: the subtrees
  // above them differ because of them, not on their own.
  std::vector<std::uint64_t> wrong_leaves;
  // One variable for both kinds of token, because they draw their serials from one counter.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_token;  // leaf, serial
  std::optional<Failure> failed;
  auto walked = each_logged([&](std::optional<std::uint64_t> leaf, const LoggedRecord& record) {
    // There is no leaf to blame, so it is put at the log's size, one past the last leaf; damage at
    // a real leaf then takes precedence.
    if (!leaf) {
      broken_at(*size, "the " + record_name(record) + " is in no leaf: it was added behind the program's back");
      return true;
    }
    if (*leaf >= *size) {
      broken_at(*size, "the " + record_name(record) + " claims leaf " + std::to_string(*leaf) + ", beyond the log's " +
                           std::to_string(*size) + " leaves");
      return true;
    }
    // The leaf has a value here, so the empty start value of previous cannot match the first
    // record.
    if (previous == leaf) {
      broken_at(*leaf, "a second record, the " + record_name(record) + ", claims it");
      return true;
    }
    // When leaf 4 is due and the next record holds 6, leaf 4 is reported; the walk then goes on
    // with 7 due, so one gap does not make the rest look wrong.
    if (*leaf > unheld) broken_at(unheld, "no record holds it: a row was deleted");
    previous = leaf;
    unheld = *leaf + 1;
    if (const auto* token = std::get_if<TokenRow>(&record)) {
      // add_issued() takes only rising serials, and leaves are given in the order of adding, so in
      // leaf order each token's serial must be above the one before.
      if (last_token && token->serial <= last_token->second) {
        broken_at(*leaf, "token serial " + std::to_string(token->serial) + " is logged after serial " +
                             std::to_string(last_token->second) + ": a serial was reused or rows were reordered");
      }
      last_token = {*leaf, token->serial};
    } else if (const auto* standard = std::get_if<StandardTokenRow>(&record)) {
      if (last_token && standard->serial <= last_token->second) {
        broken_at(*leaf, "token serial " + std::to_string(standard->serial) + " is logged after serial " +
                             std::to_string(last_token->second) + ": a serial was reused or rows were reordered");
      }
      last_token = {*leaf, standard->serial};
    }
    const auto stored = log_hash(0, *leaf);
    if (!stored) {
      // Tells a lost server from a missing hash: the first ends the check with its failure, the
      // second is a finding and the walk goes on.
      if (lost_) {
        failed = stored.error();
        return false;
      }
      broken_at(*leaf, "its hash is missing from the tree");
      // The records come in leaf order and a leaf held twice has returned above, so the list stays
      // sorted, as the binary search further down needs.
      wrong_leaves.push_back(*leaf);
      return true;
    }
    // The hash is made anew from the row as it reads now, so a row changed after it was logged no
    // longer matches.
    if (*stored != tlog::leaf_hash(leaf_bytes(record))) {
      broken_at(*leaf, "the " + record_name(record) + " differs from what was logged");
      wrong_leaves.push_back(*leaf);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (failed) return std::unexpected(*failed);
  // The walk notices a gap only at the record after it. Leaves missing at the end show here: with
  // 10 leaves and the last record at leaf 7, leaf 8 is reported.
  if (unheld < *size) broken_at(unheld, "no record holds it: a row was deleted");
  // A subtree covers 2^level leaves from index << level on: level 2, index 3 covers 12 to 15. The
  // search finds the first wrong leaf from 12 on; for 14 the distance 2 >> 2 is 0, so it lies
  // inside, and for 17 the distance 5 >> 2 is 1, so it does not.
  const auto holds_wrong_leaf = [&](unsigned level, std::uint64_t index) {
    const std::uint64_t first = index << level;
    const auto at = std::lower_bound(wrong_leaves.begin(), wrong_leaves.end(), first);
    return at != wrong_leaves.end() && (*at - first) >> level == 0;
  };
  // The tree again from its leaf hashes: every stored subtree must be the
  // one its leaves make.
  tlog::Frontier edge;
  auto rebuilt = kept(backend_.walk(Walk::LeafHashes, [&](const Row& row) {
    const std::uint64_t index = unsigned_at(row, 0);
    // The leaf hashes must come as 0, 1, 2 and so on. After a gap or a repeat the subtrees above
    // can no longer be rebuilt, so the pass stops there.
    if (index != edge.size()) {
      broken_at(std::min(index, edge.size()), "the tree's leaf hashes skip from " + std::to_string(edge.size()) +
                                                   " to " + std::to_string(index));
      return false;
    }
    for (const auto& node : edge.append(hash_from(row.bytes(1)))) {
      // The leaf's own hash was just read from the store, and the first pass has compared it with
      // its record.
      if (node.level == 0) continue;
      const auto stored = log_hash(node.level, node.index);
      if (!stored && lost_) {
        failed = stored.error();
        return false;
      }
      // A subtree over a leaf already known to be wrong is passed over, since the leaf itself has
      // been reported.
      if ((!stored || *stored != node.hash) && !holds_wrong_leaf(node.level, node.index)) {
        // Reported at the first leaf the subtree covers: level 3, index 2 starts at leaf 16.
        broken_at(node.index << node.level, "the tree's hash at level " + std::to_string(node.level) + ", index " +
                                                std::to_string(node.index) + " is not the one its leaves make");
      }
    }
    return true;
  }));
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (failed) return std::unexpected(*failed);
  // A pass that stopped at a gap also ends with too few leaves; broken_at() then keeps the reason
  // given for the gap. The other case is a tree with more leaf hashes than the log has leaves.
  if (edge.size() != *size && edge.size() < *size) {
    broken_at(edge.size(), "its hash is missing from the tree");
  } else if (edge.size() > *size) {
    broken_at(*size, "the tree holds " + std::to_string(edge.size()) + " leaf hashes but the log " +
                         std::to_string(*size) + " leaves");
  }
  // The root as a proof would read it, from the stored subtrees.
  auto root = tlog::root(*size, hash_reader());
  if (root) {
    check.root = *root;
  } else {
    // The reader passes on only a message, so lost_ decides whether this is a failure of the check
    // or a finding about the log.
    if (lost_) return std::unexpected(*lost_);
    broken_at(*size, root.error());
  }
  return check;
}

Result<void> TransactionImpl::keep_checkpoint(const KeptCheckpoint& checkpoint) {
  if (auto ok = log_usable(); !ok) return ok;
  if (checkpoint.size > kLargestKey) return std::unexpected(fail("a checkpoint beyond the largest log"));
  // The number of rows written is not looked at, so writing none is not treated as a failure.
  const auto added = write(Query::KeepCheckpoint, {bits(checkpoint.size), checkpoint.note});
  if (!added) return std::unexpected(added.error());
  return {};
}

namespace {
KeptCheckpoint checkpoint_from(const Row& r) { return KeptCheckpoint{unsigned_at(r, 0), r.text(1)}; }
}  // namespace

Result<std::optional<KeptCheckpoint>> TransactionImpl::newest_checkpoint() {
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  return one(Query::NewestCheckpoint, {}, checkpoint_from);
}

Result<std::optional<KeptCheckpoint>> TransactionImpl::checkpoint_at(std::uint64_t size) {
  if (auto ok = log_usable(); !ok) return std::unexpected(ok.error());
  // keep_checkpoint() refuses such sizes, so there can be none to find, and bits() would ask for a
  // negative one.
  if (size > kLargestKey) return std::nullopt;
  return one(Query::CheckpointAt, {bits(size)}, checkpoint_from);
}

// Writes what was held back in memory, the token counter and the log's size, and then commits.
// Both go into the same database transaction as the rows they describe, so they must come before
// the backend's commit.
Result<void> TransactionImpl::commit() {
  // Asks only for reading, so that a read transaction can be ended this way too; the writes below
  // are needed only after a change, which a read transaction cannot make.
  if (auto ok = usable(false); !ok) return ok;
  if (issued_changed_) {
    // A part that is still empty is left unwritten and stays null in the store.
    if (issued_->last) {
      if (auto set = write(Query::SetLastSerial, {bits(*issued_->last)}); !set) return std::unexpected(set.error());
    }
    if (issued_->newest) {
      auto set = write(Query::SetNewest, {bits(issued_->newest->serial), bits(issued_->newest->time_ms)});
      if (!set) return std::unexpected(set.error());
    }
    // Cleared after the writes, so that a commit tried again after a later step failed does not
    // repeat them.
    issued_changed_ = false;
  }
  if (log_grown_) {
    // The edge is there whenever log_grown_ is set: appended() sets the flag after using it, and a
    // failure that drops the edge also sets lost_, which stopped this call at the top.
    auto sized = write(Query::SetLogSize, {bits(frontier_->size())});
    if (!sized) return std::unexpected(sized.error());
    // The log's state is one row. If none was updated, the new leaves would lie beyond the
    // recorded size, so the commit is refused.
    if (*sized != 1) return std::unexpected(fail("its log state is missing; the store was damaged"));
    log_grown_ = false;
  }
  if (auto committed = kept(backend_.commit()); !committed) return committed;
  // Set only now: after a failed commit the destructor still has to roll back and free the store.
  finished_ = true;
  store_.transaction_ended();
  return {};
}

Result<std::unique_ptr<Transaction>> StoreImpl::begin(Mode mode) {
  if (in_transaction_) return std::unexpected(in_store(location(), "a transaction is already open"));
  // Made first, so that nothing can fail between BEGIN and the object whose
  // destructor rolls back.
  auto transaction = std::make_unique<TransactionImpl>(*this, mode == Mode::Write);
  if (auto began = backend_->begin(mode == Mode::Write); !began) return std::unexpected(began.error());
  // Set after the backend has begun, so a begin that failed does not leave the store marked as
  // busy.
  in_transaction_ = true;
  return transaction;
}

}  // namespace

Result<std::unique_ptr<Store>> store_over(std::unique_ptr<Backend> backend) {
  // Asked before the backend is moved into the store, since the pointer is empty afterwards.
  const bool pending = backend->log_hashes_pending();
  auto store = std::make_unique<StoreImpl>(std::move(backend));
  if (pending) {
    // The records kept before the log get their hashes before anything else
    // reads the log.
    auto began = store->begin(Store::Mode::Write);
    if (!began) return std::unexpected(began.error());
    // The cast holds because begin() makes no other kind of transaction; complete_log() is not
    // part of the public interface.
    auto& transaction = static_cast<TransactionImpl&>(**began);
    // Returning here destroys the transaction and then the store, so hashes written halfway are
    // rolled back and the next opening finds the same work to do.
    if (auto completed = transaction.complete_log(); !completed) return std::unexpected(completed.error());
    if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());
  }
  return store;
}

}  // namespace store
