#include "mcp_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge_answers.h"
#include "bridge_issuer.h"
#include "jsonline/reader.h"
#include "jsonline/writer.h"
#include "line_reader.h"
#include "line_text.h"
#include "platform.h"
#include "records.h"

namespace tessaline {
namespace {

using jsonline::Object;
using jsonline::Value;

// A string member of an object, or the empty text when the object, the
// member or its string type is missing.
std::string_view string_member(const Value* object, std::string_view name) {
  const Value* member = object != nullptr ? object->find(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

// Hashes each long string while it is read; keeps its digest and first bytes.
class LongStringDigests final : public jsonline::LongStrings {
 public:
  struct Digested {
    orsellan::HexDigest digest;
    std::string prefix;  // enough to tell a notification's method
  };

  explicit LongStringDigests(std::size_t threshold) : threshold_(threshold) {}
  std::size_t threshold() const { return threshold_; }

  void begin() override {
    hash_.emplace();
    prefix_.clear();
  }
  void append(std::string_view bytes) override {
    hash_->update(bytes);
    if (prefix_.size() < kPrefix) prefix_.append(bytes.substr(0, kPrefix - prefix_.size()));
  }
  std::uint64_t end() override {
    digested_.push_back(Digested{orsellan::hex_lower(hash_->finish()), std::move(prefix_)});
    hash_.reset();
    return digested_.size() - 1;
  }
  const Digested& operator[](std::uint64_t id) const { return digested_[id]; }

 private:
  static constexpr std::size_t kPrefix = 64;
  std::size_t threshold_;
  std::optional<orsellan::Sha256> hash_;
  std::string prefix_;
  std::vector<Digested> digested_;
};

// A string member as the engines take it: its bytes, or for a long string its
// digest (and first bytes).
struct Text {
  std::string_view bytes;  // the whole string, or the first bytes of a long one
  const orsellan::HexDigest* digest = nullptr;
};

Text text_member(const Value* object, std::string_view name, const LongStringDigests* digests) {
  const Value* member = object != nullptr ? object->find(name) : nullptr;
  if (member != nullptr && member->is_long_string() && digests != nullptr) {
    const auto& digested = (*digests)[member->long_string_id()];
    return Text{digested.prefix, &digested.digest};
  }
  return Text{string_member(object, name)};
}

orsellan::HexDigest digest_of(const Text& text) {
  return text.digest != nullptr ? *text.digest : orsellan::sha256_hex(text.bytes);
}

// Writes the result of an operation, or -32603 when nothing could be issued:
// to a method, the fields it has always answered with; to a tool, the whole
// record (with its attestation, when it has one).
template <class Fields>
void write_issued(const jsonline::Value* id, const orsellan::Result<Issued<Fields>>& issued, bool as_tool,
                  std::string& out, void (*write_fields)(const Fields&, std::string&)) {
  if (!issued) {
    write_internal_error(id, issued.error().message, out);
    return;
  }
  if (!as_tool) {
    write_success(id, out, [&](std::string& o) { write_fields(issued->fields, o); });
    return;
  }
  const std::string record = jsonline::to_string(record_json(*issued));
  write_success(id, out, [&](std::string& o) { write_tool_content(record, o); });
}

// Whether a value holds a string too long to have been kept, anywhere in it.
bool holds_long_string(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::LongString: return true;
    case Value::Kind::Array:
      for (const Value& item : value.as_array()) {
        if (holds_long_string(item)) return true;
      }
      return false;
    case Value::Kind::Object:
      for (const auto& [name, member] : value.as_object()) {
        if (holds_long_string(member)) return true;
      }
      return false;
    default: return false;
  }
}

// Writes the answer to one request; false for an MCP notification, which must
// not be answered.
bool answer(const Value& request, BridgeIssuer& issuer, const LongStringDigests* digests, std::string& out) {
  const Text method_text = text_member(&request, "method", digests);
  const Value* params = request.find("params");
  const Value* id = request.find("id");
  if (id == nullptr && method_text.bytes.starts_with("notifications/")) return false;
  if (id != nullptr && digests != nullptr && holds_long_string(*id)) {
    write_id_too_long(digests->threshold(), out);
    return true;
  }
  // No method name is that long.
  const std::string_view method = method_text.digest == nullptr ? method_text.bytes : std::string_view();
  const auto result = [&](const Value& value) {
    write_success(id, out, [&](std::string& o) { jsonline::write(value, o); });
  };

  if (method == "notary/sign") {
    const auto document = digest_of(text_member(params, "document", digests));
    write_issued(id, issuer.seal(document, Attest::Never), false, out, write_seal);
  } else if (method == "notary/timestamp") {
    const auto payload = digest_of(text_member(params, "payload", digests));
    write_issued(id, issuer.stamp(payload, Attest::Never), false, out, write_token);
  } else if (method == "initialize") {
    result(Value::object(initialize_result(string_member(params, "protocolVersion"))));
  } else if (method == "ping") {
    result(Value::object(Object()));
  } else if (method == "tools/list") {
    result(Value::object(tools_list_result()));
  } else if (method == "tools/call") {
    const Text name = text_member(params, "name", digests);
    const Value* arguments = params != nullptr ? params->find("arguments") : nullptr;
    const auto argument = [&](std::string_view member) { return text_member(arguments, member, digests); };
    if (name.digest != nullptr) {
      write_tool_name_too_long(id, digests->threshold(), out);
    } else if (name.bytes == "notary_sign") {
      write_issued(id, issuer.seal(digest_of(argument("document"))), true, out, write_seal);
    } else if (name.bytes == "notary_timestamp") {
      write_issued(id, issuer.stamp(digest_of(argument("payload"))), true, out, write_token);
    } else {
      write_unknown_tool(id, name.bytes, out);
    }
  } else {
    write_method_not_found(id, out);
  }
  return true;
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

McpBridge::McpBridge(BridgeIssuer& issuer, std::size_t long_string) : issuer_(issuer), long_string_(long_string) {}

std::string McpBridge::ready_line() { return ready_notification() + "\n"; }

namespace {

// Writes the answer to a line that was read (a request) or could not be (a
// parse error), with its line feed; false when nothing is to be sent.
bool respond(const std::expected<Value, jsonline::ReadError>& request, BridgeIssuer& issuer,
             const LongStringDigests* digests, std::string& out) {
  if (request) {
    if (!answer(*request, issuer, digests, out)) return false;
  } else {
    write_parse_error(jsonline::describe(request.error()), out);
  }
  out.push_back('\n');
  return true;
}

}  // namespace

bool McpBridge::answer_line(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return false;
  // Strings without escapes stay in the line buffer: a long document is
  // hashed where it was read, never copied.
  const auto request = jsonline::read(line, jsonline::Strings::Borrow);
  return respond(request, issuer_, nullptr, out);
}

bool McpBridge::answer_stream(jsonline::Source& line, std::string& out) {
  // Find where the text begins; a line of nothing but white space is held
  // whole, since it gets no answer.
  std::string held;
  std::string_view seen = line.next();
  while (text_start(seen) == std::string_view::npos) {
    if (seen.data() != held.data()) held.assign(seen);
    const std::string_view more = line.next();
    if (more.empty()) return answer_line(held, out);
    held.append(more);
    seen = held;
  }
  HeadThenRest text(seen, line);
  LongStringDigests digests(long_string_);
  const auto request = jsonline::read(text, digests, long_string_);
  return respond(request, issuer_, &digests, out);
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

orsellan::Result<void> run_mcp_bridge(BridgeIssuer& issuer) {
  if (auto sent = send(McpBridge::ready_line()); !sent) return sent;

  McpBridge bridge(issuer);
  // A line longer than a long string is read in parts: it is never held whole.
  LineReader input(read_standard_input, std::size_t{1} << 16, McpBridge::kLongString);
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
    if (auto committed = issuer.commit(); !committed) return committed;
    if (!answers.empty()) {
      if (auto sent = send(answers); !sent) return sent;
    }
    if (at_end) return {};
  }
}

}  // namespace tessaline
