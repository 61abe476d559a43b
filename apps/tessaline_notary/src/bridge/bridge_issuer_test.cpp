// The bridge's issuer on a store whose commit fails: no answer may announce a
// record that was not kept.
#include "bridge/bridge_issuer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/mcp_bridge.h"
#include "orsellan/clock.h"
#include "orsellan/evidence_spine.h"
#include "records/record_checks.h"
#include "store/store.h"

namespace tessaline {
namespace {

using store::Failure;
using store::Result;

// A transaction of a real store whose commit fails as given, leaving
// nothing kept (as a store that failed rolls its transaction back).
class CommitFails final : public store::Transaction {
 public:
  CommitFails(std::unique_ptr<store::Transaction> inner, Failure failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}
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
  Result<void> commit() override {
    inner_.reset();
    return std::unexpected(failure_);
  }

 private:
  std::unique_ptr<store::Transaction> inner_;
  Failure failure_;
};

// A store in memory whose write transactions fail to commit while `failure` is set.
class FailingStore final : public store::Store {
 public:
  explicit FailingStore(std::unique_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<store::Transaction>> begin(Mode mode) override {
    auto begun = inner_->begin(mode);
    if (!begun || mode == Mode::Read || !failure) return begun;
    return std::make_unique<CommitFails>(std::move(*begun), *failure);
  }
  const std::string& location() const override { return inner_->location(); }
  bool keeps_log() const override { return inner_->keeps_log(); }

  std::optional<Failure> failure;

 private:
  std::unique_ptr<store::Store> inner_;
};

std::string stamp_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"notary/timestamp","params":{"payload":"p"}})";
}

std::string internal_error(int id, std::string_view reason) {
  return R"({"error":{"code":-32603,"message":"Internal error: )" + std::string(reason) + R"("},"id":)" +
         std::to_string(id) + ",\"jsonrpc\":\"2.0\"}\n";
}

TEST(StoreIssuer, AnswersOfABatchWhoseCommitFailedNeverAnnounceTheirRecords) {
  struct Case {
    Failure failure;
    // Empty: the bridge fails with the store's message and writes no answer.
    std::string withdrawn_as;
  };
  const Case cases[] = {
      {{"store 'e.db': database or disk is full", Failure::Kind::Other}, ""},
      {{"store 'e.db': disk I/O error", Failure::Kind::Other}, ""},
      {{"server closed the connection", Failure::Kind::Unavailable}, "store unavailable: server closed the connection"},
      {{"could not serialize access", Failure::Kind::Conflict}, "could not serialize access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.message);
    orsellan::FixedClock clock{1767225600};
    orsellan::EvidenceSpine spine{"notary label", "tsa label", clock};
    auto opened = store::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    FailingStore store(std::move(*opened));
    StoreIssuer issuer(spine.notary, spine.tsa, store);
    Verifier verifier{spine.notary, spine.tsa};
    McpBridge bridge(issuer, verifier, BridgeOptions{.keeps_records = true});

    store.failure = c.failure;
    std::string answers;
    ASSERT_TRUE(bridge.answer_line(stamp_line(1), answers));
    ASSERT_TRUE(bridge.answer_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", answers));
    ASSERT_TRUE(bridge.answer_line(stamp_line(3), answers));
    ASSERT_NE(answers.find("\"serial\":100001"), std::string::npos) << answers;
    const auto committed = issuer.commit(answers);
    if (c.withdrawn_as.empty()) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message, c.failure.message);
    } else {
      ASSERT_TRUE(committed) << committed.error().message;
      EXPECT_EQ(answers, internal_error(1, c.withdrawn_as) + R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n" +
                             internal_error(3, c.withdrawn_as));
    }
    // Nothing was kept, so the serials are issued again, and kept this time.
    store.failure.reset();
    answers.clear();
    ASSERT_TRUE(bridge.answer_line(stamp_line(4), answers));
    ASSERT_TRUE(issuer.commit(answers));
    EXPECT_NE(answers.find("\"serial\":100001"), std::string::npos) << answers;
    auto read = store.begin(store::Store::Mode::Read);
    ASSERT_TRUE(read);
    const auto last = (*read)->last_serial();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 100001u);
  }
}

}  // namespace
}  // namespace tessaline
