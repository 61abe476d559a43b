// The bridge's answers to single lines: requests, faults, tools, and what it will not keep.
#include "bridge/mcp_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "jsonline/writer.h"
#include "orsellan/clock.h"
#include "orsellan/evidence_spine.h"
#include "records/records.h"
#include "tessaline/testing.h"

namespace tessaline {
namespace {

// The frozen time of every clock here. The tests below repeat it as a literal in "epoch" and
// "signed_at", so the two must change together.
constexpr orsellan::EpochSeconds kAt = 1767225600;

// Quotes and escapes the text as a JSON string. This is how a record becomes the text of a tool's
// result: {"verified":true} turns into "{\"verified\":true}".
std::string json_text(std::string_view s) { return jsonline::to_string(jsonline::Value::borrowed_string(s)); }

// The bridge's answer to one line, or "(none)" when it gives none.
std::string answer_of(McpBridge& bridge, std::string_view line) {
  // A real answer ends with a line feed, so "(none)" cannot be mistaken for one.
  std::string out;
  return bridge.answer_line(line, out) ? out : "(none)";
}

// Runs one bridge over spine_ and compares its answers with records made by expected_, a second
// pair of engines with the same labels and clock. The two count serials separately, so a test that
// compares tokens must issue them from expected_ in the same order as it asks the bridge for them.
// GoogleTest builds a new fixture for each test, so serials start again at 100001 every time.
class AnswerLine : public ::testing::Test {
 protected:
  std::string answer(std::string_view line) { return answer_of(bridge_, line); }
  // The seal the engine makes of `document` at the frozen time, as notary/sign lays it out.
  std::string seal_answer(std::string_view id, std::string_view document) const {
    // Uses the bridge's own engine, before the bridge is asked. That works because sealing the
    // same document twice at the frozen time gives the same seal.
    const orsellan::Seal s = spine_.notary.seal(document);
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"document_hash":")" + s.document_hash +
           R"(","seal_id":")" + s.seal_id + R"(","signature_hex":")" + s.signature_hex + "\"}}\n";
  }
  // The message goes in as it stands, so a caller writes it already escaped for JSON, unlike in
  // tool_error. The id is raw JSON too, and stays null where the request had none or could not be
  // parsed.
  static std::string error(int code, std::string_view message, std::string_view id = "null") {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
           R"("},"id":)" + std::string(id) + ",\"jsonrpc\":\"2.0\"}\n";
  }
  // A tool's result: the record (or verdict) as text and as structured content.
  static std::string tool_result(std::string_view id, std::string_view structured) {
    // The same record appears twice, once escaped inside a string and once as a plain object, so
    // `structured` must itself be valid JSON.
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + json_text(structured) +
           R"(,"type":"text"}],"structuredContent":)" + std::string(structured) + "}}\n";
  }
  // Takes the message as plain text and escapes it here. Such an answer is still a JSON-RPC
  // result, marked by isError and without structuredContent.
  static std::string tool_error(std::string_view id, std::string_view message) {
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + json_text(message) +
           R"(,"type":"text"}],"isError":true}})" + "\n";
  }
  // An engine's record as the commands print it: with the engines' key ids,
  // unattested.
  template <class Fields>
  std::string record_text(Fields fields) const {
    // The bridge's records carry the key ids of spine_. These match because both spines are built
    // from the same labels.
    const KeyIds ids{expected_.notary.key_id(), expected_.tsa.key_id()};
    return json_line(*issue_record(std::move(fields), ids, nullptr));
  }
  static std::string call(std::string_view tool, std::string_view arguments) {
    // The id is fixed at 7, which the expected results repeat. The arguments are spliced in
    // unquoted, so a case can pass any JSON value, such as [] or a bare string.
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + std::string(tool) +
           R"(","arguments":)" + std::string(arguments) + "}}";
  }

  // Declaration order matters from here on: the spines take the clock, the issuer and the verifier
  // take the engines of spine_, and the bridge keeps references to both of those.
  orsellan::FixedClock clock_{kAt};
  orsellan::EvidenceSpine spine_{"notary label", "tsa label", clock_};
  // The same engines again, to make the records the bridge should give.
  orsellan::EvidenceSpine expected_{"notary label", "tsa label", clock_};
  MemoryIssuer issuer_{spine_.notary, spine_.tsa};
  Verifier verifier_{spine_.notary, spine_.tsa};
  McpBridge bridge_{issuer_, verifier_};
};

// Each case compares the whole answer, line feed included. A document that is not a string is
// sealed as the empty text. Ids are written back normalised: [1E2,-0] becomes [100.0,-0.0].
// Columns count bytes after one final CR is dropped: {"id":"a is 8 bytes, so the string ends at
// column 8, and with two CRs the one that remains is the control character at column 9.
TEST_F(AnswerLine, RequestsAndFaults) {
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"id":1,"method":"notary/sign","params":{"document":"abc"}})", seal_answer("1", "abc")},
      {R"({"id":1,"method":"notary/sign","params":{"document":"abc"}})" "\r", seal_answer("1", "abc")},
      {R"({"id":"x","method":"notary/sign","params":{"document":7}})", seal_answer(R"("x")", "")},
      // The last of a repeated member counts, at every level; the id is written back in order.
      {R"({"id":1,"params":{"document":"a"},"method":"notary/sign","params":{"payload":"b"},"id":{"b":1,"a":2.50}})",
       seal_answer(R"({"a":2.5,"b":1})", "")},
      {R"({"params":{"document":"a\u00e9"},"method":"notary/sign","id":[1E2,-0]})", seal_answer("[100.0,-0.0]", "a\xc3\xa9")},
      {R"({"id":2,"method":"nope"})", error(-32601, "Method not found", "2")},
      {R"([{"id":2,"method":"notary/sign"}])", error(-32601, "Method not found")},
      {R"({"id":3,"method":"tools/call","params":{"name":"a\"b"}})",
       error(-32602, R"(Unknown tool: \"a\\\"b\")", "3")},
      {R"({"id":3,"method":"tools/call","params":{"name":7}})", error(-32602, R"(Unknown tool: \"\")", "3")},
      // The CR before the line feed is removed before reading: it is not
      // what makes the line fail, and the column is that of the line without it.
      {"{\"id\":\"a\r", error(-32700, "Parse error: EOF while parsing a string at line 1 column 8")},
      {"{\"id\":\"a\r\r",
       error(-32700,
             R"(Parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9)")},
      // A \u escape cut off by the end of the line is a string cut off there.
      {R"({"id":"\u00)", error(-32700, "Parse error: EOF while parsing a string at line 1 column 11")},
      {R"({"id":"\u00")", error(-32700, "Parse error: EOF while parsing a string at line 1 column 12")},
      {R"({"id":"\u00"})", error(-32700, "Parse error: invalid escape at line 1 column 12")},
      {R"({"method":"notifications/initialized"})", "(none)"},
  };
  // One bridge answers all the cases in turn, so those that follow a parse error also show that
  // nothing of the failed line carries over.
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.expected) << c.line;
}

TEST_F(AnswerLine, BlankLinesOfAnyUnicodeWhiteSpaceGetNoAnswer) {
  // U+0085, U+1680, U+202F, U+205F among the common ones; U+200B is not white space.
  for (const std::string line : {"", " \t", "\r", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                 "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\r"}) {
    EXPECT_EQ(answer(line), "(none)") << line;
  }
  // The blank check stops at this character and hands the line to the JSON reader, which finds no
  // value at column 1.
  EXPECT_EQ(answer("\xE2\x80\x8B"), error(-32700, "Parse error: expected value at line 1 column 1"));
}

TEST_F(AnswerLine, TimestampsCountUpWithinOneBridge) {
  // The two requests are separate statements because their order decides the serials. The payload
  // is the same in both, so the serial depends on the count and not on the content.
  std::string first = answer(R"({"id":1,"method":"notary/timestamp","params":{"payload":"p"}})");
  std::string second = answer(R"({"id":2,"method":"notary/timestamp","params":{"payload":"p"}})");
  EXPECT_NE(first.find(R"("serial":100001)"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("serial":100002)"), std::string::npos) << second;
  EXPECT_NE(first.find(R"({"epoch":1767225600,)"), std::string::npos) << first;
}

TEST_F(AnswerLine, ToolsReturnTheRecordsTheCommandsPrint) {
  // A generic lambda, because seals, tokens and bundles are different types.
  const auto json = [&](auto record) { return record_text(std::move(record)); };
  EXPECT_EQ(answer(call("notary_sign", R"({"document":"contract"})")),
            tool_result("7", json(expected_.notary.seal("contract"))));
  // In the request \n is a JSON escape, in the expected call a C++ one. Both engines therefore
  // stamp the same two bytes. This token takes serial 100001.
  EXPECT_EQ(answer(call("notary_timestamp", R"({"payload":"p\n"})")),
            tool_result("7", json(expected_.tsa.issue("p\n"))));
  // A bundle holds a token as well and takes serial 100002, which is why the plain timestamp below
  // gets 100003.
  EXPECT_EQ(answer(call("notary_bundle", R"({"document":"deed"})")),
            tool_result("7", json(expected_.issue_bundle("deed"))));
  // Serials go on across the methods and the tools.
  EXPECT_NE(answer(R"({"id":1,"method":"notary/timestamp"})").find(R"("serial":100003)"), std::string::npos);
}

TEST_F(AnswerLine, VerifyChecksRecordsLikeTheVerifyCommand) {
  // The records come from expected_ and are checked by the bridge's verifier over spine_. The
  // bundle uses up serial 100001, so the token made below has 100002, the number that the last
  // case replaces.
  const std::string bundle = record_text(expected_.issue_bundle("deed"));
  const std::string seal = record_text(expected_.notary.seal("deed"));
  const auto token = expected_.tsa.issue("deed");
  const std::string token_json = record_text(token);
  const struct {
    std::string record;
    std::string document;
    // A record that fails its check is still a successful call: the verdict comes back as a normal
    // tool result with a reason, not as a tool error. The altered records change one field and
    // keep the old signature.
    std::string verdict;
  } cases[] = {
      {bundle, "deed", R"({"verified":true})"},
      {seal, "deed", R"({"verified":true})"},
      {token_json, "deed", R"({"verified":true})"},
      {bundle, "deed!", R"({"reason":"document digest differs","verified":false})"},
      {replaced(seal, "\"signed_at\":1767225600", "\"signed_at\":1767225601"), "deed",
       R"({"reason":"seal does not match","verified":false})"},
      {replaced(token_json, "Kestrilon", "Kestrel"), "deed", R"({"reason":"authority differs","verified":false})"},
      {replaced(token_json, "\"serial\":100002", "\"serial\":100003"), "deed",
       R"({"reason":"token signature does not match","verified":false})"},
  };
  for (const auto& c : cases) {
    // The document is quoted as a JSON string, but the record is spliced in as an object, since
    // notary_verify refuses a record given as a string.
    EXPECT_EQ(answer(call("notary_verify", R"({"document":)" + json_text(c.document) + R"(,"record":)" + c.record + "}")),
              tool_result("7", c.verdict))
        << c.record;
  }
}

TEST_F(AnswerLine, ArgumentsThatDoNotFitAreToolErrorsNamingTheArgument) {
  const std::string seal = record_text(expected_.notary.seal("x"));
  const struct {
    std::string tool;
    std::string arguments;
    // An unknown argument is reported ahead of a missing one: {"path":...} names "path" although
    // "document" is absent too. With two unknown arguments, the first in the line is named.
    std::string message;
  } cases[] = {
      {"notary_sign", R"("abc")", "notary_sign: arguments must be an object"},
      {"notary_sign", R"([])", "notary_sign: arguments must be an object"},
      {"notary_sign", R"({})", R"(notary_sign: missing argument "document" (a string))"},
      {"notary_sign", R"({"document":5})", R"(notary_sign: argument "document" must be a string)"},
      {"notary_sign", R"({"document":null})", R"(notary_sign: argument "document" must be a string)"},
      {"notary_sign", R"({"path":"/etc/passwd"})", R"(notary_sign: unknown argument "path")"},
      {"notary_sign", R"({"document":"a","path":"/etc/passwd"})", R"(notary_sign: unknown argument "path")"},
      {"notary_sign", R"({"payload":"a","path":"b"})", R"(notary_sign: unknown argument "payload")"},
      {"notary_timestamp", R"({"document":"a"})", R"(notary_timestamp: unknown argument "document")"},
      {"notary_timestamp", R"({"payload":{}})", R"(notary_timestamp: argument "payload" must be a string)"},
      {"notary_bundle", R"({"document":["a"]})", R"(notary_bundle: argument "document" must be a string)"},
      {"notary_verify", R"({"document":"x"})", R"(notary_verify: missing argument "record" (an object))"},
      {"notary_verify", R"({"record":)" + seal + "}", R"(notary_verify: missing argument "document" (a string))"},
      {"notary_verify", R"({"record":"{}","document":"x"})", R"(notary_verify: argument "record" must be an object)"},
      {"notary_verify", R"({"record":{},"document":"x"})",
       "notary_verify: record 'arguments.record': member 'kind' is missing"},
      {"notary_verify", R"({"record":{"kind":"seal","document_hash":1},"document":"x"})",
       "notary_verify: record 'arguments.record': member 'document_hash' must be a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(call(c.tool, c.arguments)), tool_error("7", c.message)) << c.tool << " " << c.arguments;
  }
  // No arguments at all: every required one is missing.
  EXPECT_EQ(answer(R"({"id":7,"method":"tools/call","params":{"name":"notary_bundle"}})"),
            tool_error("7", R"(notary_bundle: missing argument "document" (a string))"));
  // Nothing was issued for any of them.
  EXPECT_NE(answer(R"({"id":1,"method":"notary/timestamp"})").find(R"("serial":100001)"), std::string::npos);
}

// Builds its own bridge instead of using the fixture, because the lowered limit has to be given at
// construction.
TEST(AnswerLineBounds, WhatCannotBeKeptIsNamedNotRepeated) {
  orsellan::FixedClock clock{kAt};
  orsellan::EvidenceSpine spine{"n", "t", clock};
  MemoryIssuer issuer{spine.notary, spine.tsa};
  Verifier verifier{spine.notary, spine.tsa};
  BridgeOptions options;
  options.long_string = 16;  // strings past 16 bytes are hashed, never kept
  McpBridge bridge{issuer, verifier, options};
  const auto answer = [&](std::string_view line) { return answer_of(bridge, line); };
  // Cuts out the text from "message": up to the next closing brace, which leaves off the id that
  // follows. It suits only messages without a brace. An answer with no message comes back whole,
  // so that a failed comparison shows it.
  const auto message_of = [&](std::string_view line) {
    const std::string a = answer(line);
    const auto at = a.find("\"message\":");
    return at == std::string::npos ? a : a.substr(at, a.find('}', at) - at);
  };
  // The id has 17 digits, one more than the limit.
  EXPECT_EQ(message_of(R"({"id":"12345678901234567","method":"ping"})"),
            R"("message":"Invalid Request: id holds a string longer than 16 bytes")");
  // No element here is a long string, so it is the size of the id as a whole that is refused,
  // under a separate limit.
  EXPECT_EQ(message_of(R"({"id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24],"method":"ping"})"),
            R"("message":"Invalid Request: id larger than 64 bytes")");
  // "notary_timestamp" is exactly 16 bytes and would be recognised. The added underscore makes it
  // 17, and the answer gives the limit in place of the name.
  EXPECT_EQ(message_of(R"({"id":1,"method":"tools/call","params":{"name":"notary_timestamp_"}})"),
            R"("message":"Unknown tool: name longer than 16 bytes")");
  // The document has 25 bytes, so the bridge keeps only its digest, yet the seal carries the right
  // hash. Tool answers have no "message" member, so these checks search the whole answer.
  EXPECT_NE(answer(R"({"id":1,"method":"tools/call","params":{"name":"notary_sign","arguments":{"document":"a document longer than 16"}}})")
                .find(orsellan::sha256_hex("a document longer than 16")),
            std::string::npos);
  // "document_and_more" is 17 bytes long, so the error cannot quote it.
  EXPECT_NE(answer(R"({"id":1,"method":"tools/call","params":{"name":"notary_sign","arguments":{"document_and_more":1}}})")
                .find(R"(notary_sign: unknown argument (its name is longer than 16 bytes))"),
            std::string::npos);
  // "evidence_bundle" fits with 15 bytes, but the record around it takes 26 and is refused for its
  // total size. The quotes around the argument's name are escaped because the message sits inside
  // a JSON string.
  EXPECT_NE(answer(R"({"id":1,"method":"tools/call","params":{"name":"notary_verify","arguments":{"record":{"kind":"evidence_bundle"},"document":""}}})")
                .find(R"(notary_verify: argument \"record\" is larger than 16 bytes; records are a few hundred bytes)"),
            std::string::npos);
  // A method name that long matches none; one beginning like a notification is one.
  EXPECT_EQ(message_of(R"({"id":1,"method":"notary/signature"})"), R"("message":"Method not found")");
  EXPECT_EQ(answer(R"({"method":"notifications/x"})"), "(none)");
}

}  // namespace
}  // namespace tessaline
