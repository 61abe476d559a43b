// Any bytes, taken as the bridge's input lines: every non-blank line gets one
// well-formed JSON-RPC 2.0 answer, except a notification, which gets none.
// A tool's result carries its structured content also as text, and a record
// a tool made reads back as a record. Answering a line read in pieces gives
// the same bytes as answering it whole, and still a well-formed answer when
// its strings are hashed as they arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/mcp_bridge.h"
#include "jsonline/pieces.h"
#include "jsonline/reader.h"
#include "jsonline/writer.h"
#include "orsellan/clock.h"
#include "records/records.h"

namespace {

bool is_notification(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto request = jsonline::read(line);
  if (!request || request->find("id") != nullptr) return false;
  const jsonline::Value* method = request->find("method");
  return method != nullptr && method->is_string() && method->as_string().starts_with("notifications/");
}

// Blank: only Unicode white space (the White_Space property), decoded here
// independently of the bridge.
bool is_blank(std::string_view line) {
  static const char32_t kSpaces[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001,
                                     0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                     0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  std::size_t at = 0;
  while (at < line.size()) {
    const unsigned char lead = static_cast<unsigned char>(line[at]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 0;
    if (length == 0 || at + length > line.size()) return false;
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1f : lead & 0x0f;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(line[at + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    bool space = false;
    for (char32_t s : kSpaces) space = space || (s == cp && (length == 1 || cp >= 0x80) && (length < 3 || cp >= 0x800));
    if (!space) return false;
    at += length;
  }
  return true;
}

// A result with content is a tool's: its text is the structured content,
// which is a record or a verdict; or it is an error with a message.
void check_tool_result(const jsonline::Value& result) {
  const jsonline::Value* content = result.find("content");
  if (content == nullptr) return;
  const jsonline::Array& parts = content->as_array();
  const jsonline::Value* text = parts.empty() ? nullptr : parts.front().find("text");
  if (text == nullptr || !text->is_string()) std::abort();
  const jsonline::Value* structured = result.find("structuredContent");
  if (structured == nullptr) {
    const jsonline::Value* error = result.find("isError");
    if (error == nullptr || !error->as_bool()) std::abort();
    return;
  }
  if (jsonline::to_string(*structured) != text->as_string()) std::abort();
  if (structured->find("verified") != nullptr) return;
  if (!tessaline::parse_record(text->as_string(), "result")) std::abort();
}

void check_answer(std::string_view answer) {
  if (answer.empty() || answer.back() != '\n') std::abort();
  answer.remove_suffix(1);
  if (answer.find('\n') != std::string_view::npos) std::abort();
  const auto message = jsonline::read(answer);
  if (!message || !message->is_object()) std::abort();
  const jsonline::Value* version = message->find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") std::abort();
  if (message->find("id") == nullptr) std::abort();
  const jsonline::Value* result = message->find("result");
  if ((result == nullptr) == (message->find("error") == nullptr)) std::abort();
  if (result != nullptr) check_tool_result(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orsellan::FixedClock clock(1767225600);
  static const auto notary = orsellan::DigitalNotary::new_default("FUZZ_NOTARY_LABEL", clock);
  auto tsa = orsellan::TimestampAuthority::new_default("FUZZ_TSA_LABEL", clock);
  auto streamed_tsa = orsellan::TimestampAuthority::new_default("FUZZ_TSA_LABEL", clock);
  auto hashed_tsa = orsellan::TimestampAuthority::new_default("FUZZ_TSA_LABEL", clock);
  tessaline::MemoryIssuer issuer(notary, tsa), streamed_issuer(notary, streamed_tsa), hashed_issuer(notary, hashed_tsa);
  const tessaline::Verifier verifier(notary, tsa);
  tessaline::McpBridge bridge(issuer, verifier);
  tessaline::McpBridge streamed(streamed_issuer, verifier);
  tessaline::BridgeOptions hashing;
  hashing.long_string = 4;
  tessaline::McpBridge hashed(hashed_issuer, verifier, hashing);
  const std::size_t piece_size = size > 0 ? 1 + data[size - 1] % 8 : 1;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    const std::string_view line = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    std::string answer;
    const bool answered = bridge.answer_line(line, answer);
    if (answered) {
      check_answer(answer);
    } else if (!is_blank(line) && !is_notification(line)) {
      std::abort();
    }

    const std::string_view text = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    jsonline::Pieces pieces(text, piece_size);
    std::string streamed_answer;
    if (streamed.answer_stream(pieces, streamed_answer) != answered || streamed_answer != answer) std::abort();
    jsonline::Pieces again(text, piece_size);
    std::string hashed_answer;
    if (hashed.answer_stream(again, hashed_answer)) check_answer(hashed_answer);
  }
  return 0;
}
