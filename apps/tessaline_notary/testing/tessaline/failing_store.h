// A store whose write transactions fail to commit while told to, for the
// unit tests of what must never announce a record that was not kept. Not
// part of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tessaline::testing_support {

using store::Failure;
using store::Result;

// A transaction of a real store whose commit fails as given, leaving
// nothing kept (as a store that failed rolls its transaction back).
class CommitFails final : public store::Transaction {
 public:
  // Takes over the real transaction and holds its own copy of the failure, so a later change to
  // the store's `failure` does not alter how this transaction ends.
  CommitFails(std::unique_ptr<store::Transaction> inner, Failure failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}
  // From here to commit(), each call goes straight to the real transaction: rows are really added,
  // reads see what that transaction sees, and its own errors come back unchanged. The code under
  // test therefore runs normally up to the commit. A pure virtual method added to
  // store::Transaction needs a forward here too, or CommitFails can no longer be created.
  Result<std::optional<std::uint64_t>> last_serial() override { return inner_->last_serial(); }
  Result<std::optional<store::NewestToken>> newest_token() override { return inner_->newest_token(); }
  Result<void> add_token(const store::TokenRow& t) override { return inner_->add_token(t); }
  Result<std::optional<store::TokenRow>> token(std::uint64_t serial) override { return inner_->token(serial); }
  Result<void> add_standard_token(const store::StandardTokenRow& t) override { return inner_->add_standard_token(t); }
  Result<std::optional<store::StandardTokenRow>> standard_token(std::uint64_t serial) override {
    return inner_->standard_token(serial);
  }
  Result<void> raise_issued(std::optional<std::uint64_t> last, std::optional<store::NewestToken> newest) override {
    return inner_->raise_issued(last, newest);
  }
  Result<void> add_seal(const store::SealRow& seal) override { return inner_->add_seal(seal); }
  Result<std::vector<store::SealRow>> seals(std::string_view id) override { return inner_->seals(id); }
  Result<std::optional<store::ProposalRow>> proposal(std::string_view id) override { return inner_->proposal(id); }
  Result<std::vector<store::ApprovalRow>> approvals(std::string_view id) override { return inner_->approvals(id); }
  Result<void> add_proposal(const store::ProposalRow& p) override { return inner_->add_proposal(p); }
  Result<void> add_approval(std::string_view id, const store::ApprovalRow& a) override {
    return inner_->add_approval(id, a);
  }
  Result<void> set_executed(std::string_view id) override { return inner_->set_executed(id); }
  Result<std::optional<store::LedgerRow>> ledger_tip() override { return inner_->ledger_tip(); }
  Result<void> append_ledger(const store::LedgerRow& e) override { return inner_->append_ledger(e); }
  // The visitor is handed on unwrapped, so what its bool result means is decided by the real
  // transaction alone; the same holds for the other each_ methods.
  Result<void> each_ledger_entry(const std::function<bool(const store::LedgerRow&)>& v) override {
    return inner_->each_ledger_entry(v);
  }
  Result<std::uint64_t> ledger_count() override { return inner_->ledger_count(); }
  Result<void> each_token(const std::function<bool(const store::TokenRow&)>& v) override {
    return inner_->each_token(v);
  }
  Result<void> each_standard_token(const std::function<bool(const store::StandardTokenRow&)>& v) override {
    return inner_->each_standard_token(v);
  }
  Result<void> each_issued_token(const std::function<bool(const AnyToken&)>& v) override {
    return inner_->each_issued_token(v);
  }
  Result<void> each_seal(const std::function<bool(const store::SealRow&)>& v) override { return inner_->each_seal(v); }
  Result<void> each_proposal(const std::function<bool(const store::ProposalRow&)>& v) override {
    return inner_->each_proposal(v);
  }
  Result<std::uint64_t> log_size() override { return inner_->log_size(); }
  Result<store::LogHash> log_hash(unsigned level, std::uint64_t index) override {
    return inner_->log_hash(level, index);
  }
  Result<std::optional<std::uint64_t>> token_leaf(std::uint64_t serial) override { return inner_->token_leaf(serial); }
  Result<std::optional<std::uint64_t>> seal_leaf(std::string_view signature) override {
    return inner_->seal_leaf(signature);
  }
  Result<void> each_logged(
      const std::function<bool(std::optional<std::uint64_t>, const store::LoggedRecord&)>& v) override {
    return inner_->each_logged(v);
  }
  Result<store::LogCheck> check_log() override { return inner_->check_log(); }
  Result<void> keep_checkpoint(const store::KeptCheckpoint& c) override { return inner_->keep_checkpoint(c); }
  Result<std::optional<store::KeptCheckpoint>> newest_checkpoint() override { return inner_->newest_checkpoint(); }
  Result<std::optional<store::KeptCheckpoint>> checkpoint_at(std::uint64_t size) override {
    return inner_->checkpoint_at(size);
  }
  // Destroys the real transaction without committing it, and only then reports the failure, so the
  // transaction object is already gone when the caller reacts. This relies on an uncommitted
  // transaction being rolled back when destroyed. It must be the last use of the object: the
  // forwarding methods would dereference a null pointer afterwards. A second commit() just gives
  // the same failure again, since failure_ is copied, not moved.
  Result<void> commit() override {
    inner_.reset();
    return std::unexpected(failure_);
  }

 private:
  // Owned; null once commit() has been called.
  std::unique_ptr<store::Transaction> inner_;
  Failure failure_;
};

// A store in memory whose write transactions fail to commit while `failure` is set.
class FailingStore final : public store::Store {
 public:
  explicit FailingStore(std::unique_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  // Whether a commit will fail is settled here, not at commit time. If a test sets `failure`,
  // begins a write and then clears `failure`, that write still fails to commit, while the next one
  // begun gets the real transaction. Setting `failure` after begin() likewise leaves the running
  // transaction untouched.
  Result<std::unique_ptr<store::Transaction>> begin(Mode mode) override {
    auto begun = inner_->begin(mode);
    // A failed begin is returned as it is, which also makes the dereference of `begun` below
    // valid. Read transactions are never wrapped, so a test can look at what was kept while
    // `failure` is still set.
    if (!begun || mode == Mode::Read || !failure) return begun;
    return std::make_unique<CommitFails>(std::move(*begun), *failure);
  }
  const std::string& location() const override { return inner_->location(); }
  // Answered by the real store, so callers that depend on a log behave as they would without the
  // wrapper.
  bool keeps_log() const override { return inner_->keeps_log(); }

  // Public so that a test can switch it between transactions; while empty, as at the start,
  // begin() adds nothing to the real store's behaviour.
  std::optional<Failure> failure;

 private:
  std::unique_ptr<store::Store> inner_;
};

}  // namespace tessaline::testing_support
