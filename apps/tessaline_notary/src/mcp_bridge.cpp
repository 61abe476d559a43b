#include "mcp_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge_answers.h"
#include "jsonline/reader.h"
#include "jsonline/writer.h"
#include "line_reader.h"
#include "line_text.h"
#include "platform.h"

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

orsellan::NotarySignature seal(const orsellan::DigitalNotary& notary, const Text& document) {
  return document.digest != nullptr ? notary.sign_digest(*document.digest) : notary.sign(document.bytes);
}

orsellan::TimestampToken stamp(orsellan::TimestampAuthority& tsa, const Text& payload) {
  return payload.digest != nullptr ? tsa.issue_digest(*payload.digest) : tsa.issue(payload.bytes);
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

std::string too_long(std::string_view what, const LongStringDigests& digests) {
  return std::string(what) + " longer than " + std::to_string(digests.threshold()) + " bytes";
}

// Writes the answer to one request; false for an MCP notification, which must
// not be answered.
bool answer(const Value& request, const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa,
            const LongStringDigests* digests, std::string& out) {
  const Text method_text = text_member(&request, "method", digests);
  const Value* params = request.find("params");
  const Value* id = request.find("id");
  if (id == nullptr && method_text.bytes.starts_with("notifications/")) return false;
  if (id != nullptr && digests != nullptr && holds_long_string(*id)) {
    write_failure(nullptr, -32600, "Invalid Request: " + too_long("id holds a string", *digests), out);
    return true;
  }
  // No method name is that long.
  const std::string_view method = method_text.digest == nullptr ? method_text.bytes : std::string_view();
  const auto result = [&](const Value& value) {
    write_success(id, out, [&](std::string& o) { jsonline::write(value, o); });
  };

  if (method == "notary/sign") {
    const auto sealed = seal(notary, text_member(params, "document", digests));
    write_success(id, out, [&](std::string& o) { write_seal(sealed, o); });
  } else if (method == "notary/timestamp") {
    const auto token = stamp(tsa, text_member(params, "payload", digests));
    write_success(id, out, [&](std::string& o) { write_token(token, o); });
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
    std::string operation;
    if (name.digest != nullptr) {
      write_failure(id, -32602, "Unknown tool: " + too_long("name", *digests), out);
    } else if (name.bytes == "notary_sign") {
      write_seal(seal(notary, argument("document")), operation);
      write_success(id, out, [&](std::string& o) { write_tool_content(operation, o); });
    } else if (name.bytes == "notary_timestamp") {
      write_token(stamp(tsa, argument("payload")), operation);
      write_success(id, out, [&](std::string& o) { write_tool_content(operation, o); });
    } else {
      write_failure(id, -32602, "Unknown tool: " + jsonline::to_string(Value::borrowed_string(name.bytes)), out);
    }
  } else {
    write_failure(id, -32601, "Method not found", out);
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

McpBridge::McpBridge(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa,
                     std::size_t long_string)
    : notary_(notary), tsa_(tsa), long_string_(long_string) {}

std::string McpBridge::ready_line() { return ready_notification() + "\n"; }

namespace {

// Writes the answer to a line that was read (a request) or could not be (a
// parse error), with its line feed; false when nothing is to be sent.
bool respond(const std::expected<Value, jsonline::ReadError>& request, const orsellan::DigitalNotary& notary,
             orsellan::TimestampAuthority& tsa, const LongStringDigests* digests, std::string& out) {
  if (request) {
    if (!answer(*request, notary, tsa, digests, out)) return false;
  } else {
    const jsonline::ReadError& error = request.error();
    write_failure(nullptr, -32700,
                  "Parse error: " + error.description + " at line " + std::to_string(error.line) + " column " +
                      std::to_string(error.column),
                  out);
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
  return respond(request, notary_, tsa_, nullptr, out);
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
  return respond(request, notary_, tsa_, &digests, out);
}

orsellan::Result<void> run_mcp_bridge(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa) {
  if (auto sent = send(McpBridge::ready_line()); !sent) return sent;

  McpBridge bridge(notary, tsa);
  // A line longer than a long string is read in parts: it is never held whole.
  LineReader input(read_standard_input, std::size_t{1} << 16, McpBridge::kLongString);
  std::string answer;  // reused, so answering allocates no output buffer
  for (;;) {
    const auto next = input.next();
    if (!next) return orsellan::fail("failed reading stdin: " + next.error());
    if (!next->has_value()) return {};  // end of input
    answer.clear();
    bool answered = false;
    if ((*next)->complete) {
      answered = bridge.answer_line((*next)->text, answer);
    } else {
      LineParts line(input, (*next)->text);
      answered = bridge.answer_stream(line, answer);
      line.finish();
      if (line.error()) return orsellan::fail("failed reading stdin: " + *line.error());
    }
    if (!answered) continue;
    // One write per answer: a host reading the pipe sees each answer whole
    // as soon as it is ready.
    if (auto sent = send(answer); !sent) return sent;
  }
}

}  // namespace tessaline
