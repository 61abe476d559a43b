#include "mcp_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "orsellan/clock.h"
#include "orsellan/evidence_spine.h"

namespace tessaline {
namespace {

constexpr orsellan::EpochSeconds kAt = 1767225600;

class AnswerLine : public ::testing::Test {
 protected:
  // The answer to one line, or "(none)" when it gets none.
  std::string answer(std::string_view line) {
    std::string out;
    return bridge_.answer_line(line, out) ? out : "(none)";
  }
  // The seal the engine makes of `document` at the frozen time, as the bridge lays it out.
  std::string seal_answer(std::string_view id, std::string_view document) const {
    const orsellan::NotarySignature s = spine_.notary.sign(document);
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"document_hash":")" + s.document_hash +
           R"(","seal_id":")" + s.seal_id + R"(","signature_hex":")" + s.signature_hex + "\"}}\n";
  }
  static std::string error(int code, std::string_view message, std::string_view id = "null") {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
           R"("},"id":)" + std::string(id) + ",\"jsonrpc\":\"2.0\"}\n";
  }

  orsellan::FixedClock clock_{kAt};
  orsellan::EvidenceSpine spine_{"notary label", "tsa label", clock_};
  MemoryIssuer issuer_{spine_.notary, spine_.tsa};
  McpBridge bridge_{issuer_};
};

TEST_F(AnswerLine, RequestsAndFaults) {
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"id":1,"method":"notary/sign","params":{"document":"abc"}})", seal_answer("1", "abc")},
      {R"({"id":1,"method":"notary/sign","params":{"document":"abc"}})" "\r", seal_answer("1", "abc")},
      {R"({"id":"x","method":"notary/sign","params":{"document":7}})", seal_answer(R"("x")", "")},
      {R"({"id":2,"method":"nope"})", error(-32601, "Method not found", "2")},
      {R"({"id":3,"method":"tools/call","params":{"name":"a\"b"}})",
       error(-32602, R"(Unknown tool: \"a\\\"b\")", "3")},
      // The CR before the line feed is removed before reading: it is not
      // what makes the line fail, and the column is that of the line without it.
      {"{\"id\":\"a\r", error(-32700, "Parse error: EOF while parsing a string at line 1 column 8")},
      {"{\"id\":\"a\r\r",
       error(-32700,
             R"(Parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9)")},
      {R"({"method":"notifications/initialized"})", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.expected) << c.line;
}

TEST_F(AnswerLine, BlankLinesOfAnyUnicodeWhiteSpaceGetNoAnswer) {
  // U+0085, U+1680, U+202F, U+205F among the common ones; U+200B is not white space.
  for (const std::string line : {"", " \t", "\r", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                 "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\r"}) {
    EXPECT_EQ(answer(line), "(none)") << line;
  }
  EXPECT_EQ(answer("\xE2\x80\x8B"), error(-32700, "Parse error: expected value at line 1 column 1"));
}

TEST_F(AnswerLine, TimestampsCountUpWithinOneBridge) {
  std::string first = answer(R"({"id":1,"method":"notary/timestamp","params":{"payload":"p"}})");
  std::string second = answer(R"({"id":2,"method":"notary/timestamp","params":{"payload":"p"}})");
  EXPECT_NE(first.find(R"("serial":100001)"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("serial":100002)"), std::string::npos) << second;
  EXPECT_NE(first.find(R"({"epoch":1767225600,)"), std::string::npos) << first;
}

}  // namespace
}  // namespace tessaline
