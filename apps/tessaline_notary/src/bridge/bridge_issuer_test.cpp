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
#include "tessaline/failing_store.h"

namespace tessaline {
namespace {

using store::Failure;
using testing_support::FailingStore;

// The id goes in as a bare JSON number and comes back the same way, so internal_error() prints it
// without quotes too.
std::string stamp_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"notary/timestamp","params":{"payload":"p"}})";
}

// Spelled exactly as the bridge writes it, with keys in alphabetical order, no spaces and a
// closing line feed, because the test compares whole batches byte for byte.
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
  // Failures of kind Other make commit() itself fail. Unavailable and Conflict let it succeed with
  // the answers withdrawn, and only Unavailable puts "store unavailable: " before the reason.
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

    // The failure is set before the first request, yet the answers still announce serial 100001
    // below: it strikes at the commit, after the records were made.
    store.failure = c.failure;
    std::string answers;
    ASSERT_TRUE(bridge.answer_line(stamp_line(1), answers));
    // The ping carries no record, so its answer must outlive the withdrawal of its neighbours 1
    // and 3. The replacements differ in length from what they replace, so this also checks that
    // the places of later answers still hold.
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
    // The places given to answered() count from the start of the batch's text, so a new batch
    // starts with an empty string.
    answers.clear();
    ASSERT_TRUE(bridge.answer_line(stamp_line(4), answers));
    ASSERT_TRUE(issuer.commit(answers));
    EXPECT_NE(answers.find("\"serial\":100001"), std::string::npos) << answers;
    // The store must agree with the answer: had the two stamps of the failed batch been kept, the
    // last serial would be higher than 100001.
    auto read = store.begin(store::Store::Mode::Read);
    ASSERT_TRUE(read);
    const auto last = (*read)->last_serial();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 100001u);
  }
}

}  // namespace
}  // namespace tessaline
