// The store's rules over a Backend: every check a transaction makes and every
// refusal it words, whichever database keeps the rows.
#include "store_impl.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace store {
namespace {

// Serials and sequences are stored as they are, to be ordered numerically.
constexpr std::uint64_t kLargestKey = std::numeric_limits<std::int64_t>::max();

// Unsigned values travel as the signed integers with the same bits.
std::int64_t bits(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }
std::uint64_t unsigned_at(const Row& row, int column) { return std::bit_cast<std::uint64_t>(row.integer(column)); }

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
  if (r.integer(0) == 0) {
    return TokenRow{unsigned_at(r, 1), unsigned_at(r, 2), r.text(3), r.text(4), r.text(5)};
  }
  return StandardTokenRow{unsigned_at(r, 1), unsigned_at(r, 6), r.bytes(7)};
}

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

class StoreImpl final : public Store {
 public:
  explicit StoreImpl(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  Result<std::unique_ptr<Transaction>> begin(Mode mode) override;
  const std::string& location() const override { return backend_->location(); }

  Backend& backend() { return *backend_; }
  void transaction_ended() { in_transaction_ = false; }

 private:
  std::unique_ptr<Backend> backend_;
  bool in_transaction_ = false;
};

class TransactionImpl final : public Transaction {
 public:
  TransactionImpl(StoreImpl& store, bool writable) : store_(store), backend_(store.backend()), writable_(writable) {}
  ~TransactionImpl() override {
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
  Result<void> commit() override;

 private:
  Failure fail(std::string_view reason) const { return in_store(backend_.location(), reason); }
  Failure no_proposal(std::string_view id) const { return fail("no proposal " + quoted(id) + " is stored"); }
  // The token counter's row: the last serial issued and the newest token.
  struct Issued {
    std::optional<std::uint64_t> last;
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
  Result<void> read(Query query, std::initializer_list<Value> values, const Visit& visit);
  template <class T>
  Result<std::optional<T>> one(Query query, std::initializer_list<Value> values, T (*convert)(const Row&));
  template <class T>
  Result<std::vector<T>> all(Query query, std::initializer_list<Value> values, T (*convert)(const Row&));
  template <class T>
  Result<void> each(Walk walk, T (*convert)(const Row&), const std::function<bool(const T&)>& visit);

  StoreImpl& store_;
  Backend& backend_;
  bool writable_;
  bool finished_ = false;
  std::optional<Failure> lost_;
};

Result<void> TransactionImpl::usable(bool writes) const {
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
  if (!result && result.error().kind == Failure::Kind::Unavailable) lost_ = result.error();
  return result;
}

Result<std::int64_t> TransactionImpl::write(Query query, std::initializer_list<Value> values) {
  if (auto ok = usable(true); !ok) return std::unexpected(ok.error());
  return kept(backend_.write(query, values));
}

Result<void> TransactionImpl::read(Query query, std::initializer_list<Value> values, const Visit& visit) {
  if (auto ok = usable(false); !ok) return ok;
  return kept(backend_.read(query, values, visit));
}

template <class T>
Result<std::optional<T>> TransactionImpl::one(Query query, std::initializer_list<Value> values,
                                              T (*convert)(const Row&)) {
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
  return kept(backend_.walk(walk, [&](const Row& row) { return visit(convert(row)); }));
}

Result<TransactionImpl::Issued> TransactionImpl::issued() {
  std::optional<Issued> found;
  auto done = read(Query::Issued, {}, [&](const Row& row) {
    found.emplace();
    if (!row.is_null(0)) found->last = unsigned_at(row, 0);
    if (!row.is_null(1)) found->newest = NewestToken{unsigned_at(row, 1), unsigned_at(row, 2)};
    return false;
  });
  if (!done) return std::unexpected(done.error());
  // Every store has the row from its making or its upgrade on.
  if (!found) return std::unexpected(fail("its token counter is missing; the store was damaged"));
  return *found;
}

Result<std::optional<std::uint64_t>> TransactionImpl::last_serial() {
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  return found->last;
}

Result<std::optional<NewestToken>> TransactionImpl::newest_token() {
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  return found->newest;
}

template <class Insert>
Result<void> TransactionImpl::add_issued(std::uint64_t serial, std::uint64_t time_ms, Insert insert) {
  if (auto ok = usable(true); !ok) return ok;
  const std::string named = "token serial " + std::to_string(serial);
  if (serial > kLargestKey) {
    return std::unexpected(fail(named + " is beyond the largest a store keeps (" + std::to_string(kLargestKey) + ")"));
  }
  const auto found = issued();
  if (!found) return std::unexpected(found.error());
  // Looked up in both tables whatever the counter says: a counter edited
  // behind the program's back must not let one serial name two tokens.
  bool stored = false;
  auto looked = read(Query::SerialStored, {bits(serial)}, [&](const Row&) { return !(stored = true); });
  if (!looked) return looked;
  if (stored) return std::unexpected(fail(named + " is already stored"));
  if (found->last && serial <= *found->last) {
    return std::unexpected(fail(named + " is not above the last serial issued (" + std::to_string(*found->last) + ")"));
  }
  const auto added = insert();
  if (!added) return std::unexpected(added.error());
  if (*added == 0) return std::unexpected(fail(named + " is already stored"));
  if (auto set = write(Query::SetLastSerial, {bits(serial)}); !set) return std::unexpected(set.error());
  if (!found->newest || time_ms >= found->newest->time_ms) {
    if (auto set = write(Query::SetNewest, {bits(serial), bits(time_ms)}); !set) return std::unexpected(set.error());
  }
  return {};
}

Result<void> TransactionImpl::add_token(const TokenRow& token) {
  return add_issued(token.serial, token_time_ms(token.epoch), [&] {
    return write(Query::AddToken,
                 {bits(token.serial), bits(token.epoch), token.payload_hash, token.authority, token.signature});
  });
}

Result<std::optional<TokenRow>> TransactionImpl::token(std::uint64_t serial) {
  if (auto ok = usable(false); !ok) return std::unexpected(ok.error());
  if (serial > kLargestKey) return std::nullopt;  // never stored
  return one(Query::Token, {bits(serial)}, token_from);
}

Result<void> TransactionImpl::add_standard_token(const StandardTokenRow& token) {
  return add_issued(token.serial, token.gen_time_ms, [&] {
    return write(Query::AddStandardToken, {bits(token.serial), bits(token.gen_time_ms), Bytes{token.der}});
  });
}

Result<std::optional<StandardTokenRow>> TransactionImpl::standard_token(std::uint64_t serial) {
  if (auto ok = usable(false); !ok) return std::unexpected(ok.error());
  if (serial > kLargestKey) return std::nullopt;  // never stored
  return one(Query::StandardToken, {bits(serial)}, standard_token_from);
}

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
    if (found->last && *last_serial < *found->last) {
      return std::unexpected(fail("the last serial issued cannot go back from " + std::to_string(*found->last) +
                                  " to " + std::to_string(*last_serial)));
    }
    if (auto set = write(Query::SetLastSerial, {bits(*last_serial)}); !set) return std::unexpected(set.error());
  }
  if (newest) {
    if (found->newest && newest->time_ms < found->newest->time_ms) {
      return std::unexpected(fail("the newest token cannot go back from serial " +
                                  std::to_string(found->newest->serial) + " to an older one, serial " +
                                  std::to_string(newest->serial)));
    }
    if (auto set = write(Query::SetNewest, {bits(newest->serial), bits(newest->time_ms)}); !set) {
      return std::unexpected(set.error());
    }
  }
  return {};
}

Result<void> TransactionImpl::add_seal(const SealRow& seal) {
  const auto added = write(Query::AddSeal, {seal.seal_id, seal.document_hash, seal.signature_hex,
                                            seal.signer_identity, bits(seal.signed_at)});
  if (!added) return std::unexpected(added.error());
  if (*added != 0) return {};
  // The signature is stored already: fine only for the very same seal.
  const auto stored = one(Query::SealBySignature, {seal.signature_hex}, seal_from);
  if (!stored) return std::unexpected(stored.error());
  if (*stored == seal) return {};
  return std::unexpected(fail("another seal with signature " + seal.signature_hex + " is already stored"));
}

Result<std::vector<SealRow>> TransactionImpl::seals(std::string_view seal_id) {
  return all(Query::Seals, {seal_id}, seal_from);
}

Result<std::optional<ProposalRow>> TransactionImpl::proposal(std::string_view id) {
  return one(Query::Proposal, {id}, proposal_from);
}

Result<std::vector<ApprovalRow>> TransactionImpl::approvals(std::string_view proposal_id) {
  return all(Query::Approvals, {proposal_id}, approval_from);
}

Result<void> TransactionImpl::add_proposal(const ProposalRow& p) {
  const auto added = write(Query::AddProposal, {p.id, p.title, p.destination, bits(p.amount),
                                                bits(p.required_approvals), bits(p.total_signers), p.executed});
  if (!added) return std::unexpected(added.error());
  if (*added == 0) return std::unexpected(fail("proposal " + quoted(p.id) + " is already stored"));
  return {};
}

Result<void> TransactionImpl::add_approval(std::string_view proposal_id, const ApprovalRow& approval) {
  const auto added = write(Query::AddApproval, {proposal_id, approval.officer, approval.approval_digest,
                                                bits(approval.approved_at)});
  if (!added) return std::unexpected(added.error());
  if (*added != 0) return {};
  // Not written: either there is no such proposal or the officer approved it.
  const auto proposal = this->proposal(proposal_id);
  if (!proposal) return std::unexpected(proposal.error());
  if (!*proposal) return std::unexpected(no_proposal(proposal_id));
  return std::unexpected(fail(quoted(approval.officer) + " has already approved proposal " + quoted(proposal_id)));
}

Result<void> TransactionImpl::set_executed(std::string_view proposal_id) {
  const auto updated = write(Query::SetExecuted, {proposal_id});
  if (!updated) return std::unexpected(updated.error());
  if (*updated == 0) return std::unexpected(no_proposal(proposal_id));
  return {};
}

Result<std::optional<LedgerRow>> TransactionImpl::ledger_tip() { return one(Query::LedgerTip, {}, ledger_from); }

Result<void> TransactionImpl::append_ledger(const LedgerRow& entry) {
  if (auto ok = usable(true); !ok) return ok;
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
  const std::uint64_t next = *tip ? (*tip)->sequence + 1 : 1;
  if (entry.sequence != next) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) +
                                " does not follow the tip: the next sequence is " + std::to_string(next)));
  }
  if (*tip && entry.previous_hash != (*tip)->hash) {
    return std::unexpected(fail("ledger entry " + std::to_string(entry.sequence) + " does not chain to entry " +
                                std::to_string((*tip)->sequence) + ": its previous hash is not that entry's hash"));
  }
  if (next > kLargestKey) return std::unexpected(fail("the ledger is full"));
  const auto added = write(Query::AppendLedger, {bits(entry.sequence), entry.event, entry.account, bits(entry.amount),
                                                 bits(entry.timestamp), entry.previous_hash, entry.hash});
  if (!added) return std::unexpected(added.error());
  return {};
}

Result<std::uint64_t> TransactionImpl::ledger_count() {
  const auto tip = ledger_tip();
  if (!tip) return std::unexpected(tip.error());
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

Result<void> TransactionImpl::commit() {
  if (auto ok = usable(false); !ok) return ok;
  if (auto committed = kept(backend_.commit()); !committed) return committed;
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
  in_transaction_ = true;
  return transaction;
}

}  // namespace

std::unique_ptr<Store> store_over(std::unique_ptr<Backend> backend) {
  return std::make_unique<StoreImpl>(std::move(backend));
}

}  // namespace store
