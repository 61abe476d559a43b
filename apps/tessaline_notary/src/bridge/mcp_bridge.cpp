#include "bridge/mcp_bridge.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "bridge/bridge_answers.h"
#include "bridge/bridge_tools.h"
#include "bridge/line_reader.h"
#include "bridge/line_text.h"
#include "jsonline/writer.h"
#include "platform/platform.h"
#include "records/records.h"

namespace tessaline {
namespace {


// Writes the result of an operation, or -32603 when nothing could be issued:
// the fields the method has always answered with.
template <class Fields>
void write_issued(std::string_view id, const orsellan::Result<void>& issued, const Issued<Fields>& record,
                  std::string& out, void (*write_fields)(const Fields&, std::string&)) {
  if (!issued) {
    write_internal_error(id, issued.error().message, out);
    return;
  }
  write_success(id, out, [&](std::string& o) { write_fields(record.fields, o); });
}

std::size_t read_standard_input(char* buffer, std::size_t capacity, std::string& error) {
  ReadResult r = read_stdin(buffer, capacity);
  if (r.error) error = *r.error;
  return r.count;
}

orsellan::Result<void> send(std::string_view message) {
  if (auto error = write_stdout(message)) return orsellan::fail("failed writing to stdout: " + *error);
  return {};
}

}  // namespace

// A parameter's text as the engines take it: its digest (the empty text's
// when the parameter was absent or not a string) in hex, in a buffer that is
// reused, so that a request allocates none.
const orsellan::HexDigest& McpBridge::digest_of(const std::optional<orsellan::Digest>& text) {
  static const orsellan::Digest kEmpty = orsellan::sha256("");
  orsellan::write_hex_lower(text ? *text : kEmpty, hex_);
  return hex_;
}

McpBridge::McpBridge(BridgeIssuer& issuer, const Verifier& verifier, BridgeOptions options)
    : issuer_(issuer),
      verifier_(verifier),
      options_(options),
      reader_(options.long_string) {}

std::string McpBridge::ready_line() { return ready_notification() + "\n"; }

bool McpBridge::answer_line(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return false;
  if (const auto fault = reader_.read(line)) {
    write_parse_error(jsonline::describe(*fault), out);
    out.push_back('\n');
    return true;
  }
  return answer(out);
}

bool McpBridge::answer_stream(jsonline::Source& line, std::string& out) {
  BlankWatch watched(line);
  if (const auto fault = reader_.read(watched)) {
    if (watched.rest_is_blank()) return false;
    write_parse_error(jsonline::describe(*fault), out);
    out.push_back('\n');
    return true;
  }
  return answer(out);
}

// Writes the answer to the request just read, with its line feed; false for
// an MCP notification, which must not be answered.
bool McpBridge::answer(std::string& out) {
  const BridgeRequest& r = reader_.request();
  const std::size_t begin = out.size();
  switch (r.id_state) {
    case BridgeRequest::Id::Absent:
      if (r.method.starts_with("notifications/")) return false;
      answer_method("null", out);
      issuer_.answered(begin, out.size(), "null");
      break;
    case BridgeRequest::Id::Kept:
      answer_method(r.id, out);
      issuer_.answered(begin, out.size(), r.id);
      break;
    case BridgeRequest::Id::HoldsLongString: write_id_too_long(reader_.threshold(), out); break;
    case BridgeRequest::Id::TooLarge: write_id_too_large(reader_.id_budget(), out); break;
  }
  out.push_back('\n');
  return true;
}

void McpBridge::answer_method(std::string_view id, std::string& out) {
  const BridgeRequest& r = reader_.request();
  const auto result = [&](std::string_view json) { write_success(id, out, [&](std::string& o) { o += json; }); };
  if (r.method.is("notary/sign")) {
    write_issued(id, issuer_.seal(digest_of(r.document), seal_, Attest::Never), seal_, out, write_seal);
  } else if (r.method.is("notary/timestamp")) {
    write_issued(id, issuer_.stamp(digest_of(r.payload), token_, Attest::Never), token_, out, write_token);
  } else if (r.method.is("initialize")) {
    result(jsonline::to_string(jsonline::Value::object(initialize_result(r.protocol_version.head()))));
  } else if (r.method.is("ping")) {
    result("{}");
  } else if (r.method.is("tools/list")) {
    if (tools_list_.empty()) tools_list_ = tools_list_result(options_.keeps_records, issuer_.makes_standard_tokens());
    result(tools_list_);
  } else if (r.method.is("tools/call")) {
    answer_tool_call(r, id, issuer_, verifier_, reader_.threshold(), out);
  } else {
    write_method_not_found(id, out);
  }
}

namespace {

// At most this many answers wait for one commit and one write.
constexpr std::size_t kBatchLines = 1024;

// Answers the next line into `answers`; false when it gets no answer.
orsellan::Result<bool> answer_next(McpBridge& bridge, LineReader& input, const LineReader::Line& next,
                                   std::string& answers) {
  if (next.complete) return bridge.answer_line(next.text, answers);
  LineParts line(input, next.text);
  const bool answered = bridge.answer_stream(line, answers);
  line.finish();
  if (line.error()) return orsellan::fail("failed reading stdin: " + *line.error());
  return answered;
}

}  // namespace

orsellan::Result<void> run_mcp_bridge(BridgeIssuer& issuer, const Verifier& verifier, bool keeps_records) {
  if (auto sent = send(McpBridge::ready_line()); !sent) return sent;

  BridgeOptions options;
  options.keeps_records = keeps_records;
  McpBridge bridge(issuer, verifier, options);
  // A line longer than a long string is read in parts: it is never held whole.
  LineReader input(read_standard_input, std::size_t{1} << 16, options.long_string);
  std::string answers;  // reused, so answering allocates no output buffer
  for (;;) {
    // The lines already read are answered together; the batch ends before
    // the bridge would wait for input, so no answer is held back meanwhile.
    answers.clear();
    bool at_end = false;
    for (std::size_t lines = 0; lines < kBatchLines && (lines == 0 || input.line_ready()); ++lines) {
      const auto next = input.next();
      if (!next) return orsellan::fail("failed reading stdin: " + next.error());
      if (!next->has_value()) {
        at_end = true;
        break;
      }
      if (auto answered = answer_next(bridge, input, **next, answers); !answered) {
        return std::unexpected(answered.error());
      }
    }
    // Records are durable before the answers that carry them are written.
    if (auto committed = issuer.commit(answers); !committed) return committed;
    if (!answers.empty()) {
      if (auto sent = send(answers); !sent) return sent;
    }
    if (at_end) return {};
  }
}

}  // namespace tessaline
