#include "mcp_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonline/reader.h"
#include "jsonline/writer.h"
#include "line_reader.h"
#include "platform.h"

namespace tessaline {
namespace {

using jsonline::Object;
using jsonline::Value;

Value text(std::string_view s) { return Value::string(std::string(s)); }

std::string ready_notification() {
  Object params;
  params.insert_or_assign("status", text("ready"));
  params.insert_or_assign("engines_active", Value::unsigned_integer(13));
  params.insert_or_assign("monopolies_slain", Value::array({text("DocuSign"), text("Adobe Sign"),
                                                            text("DigiCert TSA"), text("Gnosis Safe")}));
  Object message;
  message.insert_or_assign("jsonrpc", text("2.0"));
  message.insert_or_assign("method", text("tessaline_notary/ready"));
  message.insert_or_assign("params", Value::object(std::move(params)));
  return jsonline::to_string(Value::object(std::move(message)));
}

// Every answer is one of two envelopes, written straight into the output with
// their members in byte order: {"id","jsonrpc","result"} or
// {"error":{"code","message"},"id","jsonrpc"}. A missing id is null.
void write_id(const Value* id, std::string& out) {
  if (id == nullptr) {
    out += "null";
  } else {
    jsonline::write(*id, out);
  }
}

template <class WriteResult>
void write_success(const Value* id, std::string& out, WriteResult&& write_result) {
  out += "{\"id\":";
  write_id(id, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  write_result(out);
  out += '}';
}

void write_failure(const Value* id, std::int64_t code, std::string_view message, std::string& out) {
  out += "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  jsonline::write(Value::borrowed_string(message), out);
  out += "},\"id\":";
  write_id(id, out);
  out += ",\"jsonrpc\":\"2.0\"}";
}

void write_text(std::string_view text, std::string& out) { jsonline::write(Value::borrowed_string(text), out); }

// A string member of an object, or the empty text when the object, the
// member or its string type is missing.
std::string_view string_member(const Value* object, std::string_view name) {
  const Value* member = object != nullptr ? object->find(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

// The results of the two operations, in byte order of their member names.
void write_seal(const orsellan::NotarySignature& seal, std::string& out) {
  out += "{\"document_hash\":";
  write_text(seal.document_hash, out);
  out += ",\"seal_id\":";
  write_text(seal.seal_id, out);
  out += ",\"signature_hex\":";
  write_text(seal.signature_hex, out);
  out += '}';
}

void write_token(const orsellan::TimestampToken& token, std::string& out) {
  out += "{\"epoch\":";
  out += std::to_string(token.epoch);
  out += ",\"serial\":";
  out += std::to_string(token.serial);
  out += ",\"signature\":";
  write_text(token.signature, out);
  out += '}';
}

// Model Context Protocol: the handshake and the two operations as tools.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

Object initialize_result(const Value& request) {
  const std::string_view requested = string_member(request.find("params"), "protocolVersion");
  std::string_view version = kProtocolVersions[0];
  for (std::string_view known : kProtocolVersions) {
    if (requested == known) version = known;
  }
  Object capabilities;
  capabilities.insert_or_assign("tools", Value::object({}));
  Object server;
  server.insert_or_assign("name", text("tessaline-notary"));
  server.insert_or_assign("version", text(TESSALINE_VERSION));
  Object result;
  result.insert_or_assign("protocolVersion", text(version));
  result.insert_or_assign("capabilities", Value::object(std::move(capabilities)));
  result.insert_or_assign("serverInfo", Value::object(std::move(server)));
  return result;
}

Value tool(std::string_view name, std::string_view description, std::string_view argument) {
  Object property;
  property.insert_or_assign("type", text("string"));
  Object properties;
  properties.insert_or_assign(std::string(argument), Value::object(std::move(property)));
  Object schema;
  schema.insert_or_assign("type", text("object"));
  schema.insert_or_assign("properties", Value::object(std::move(properties)));
  Object t;
  t.insert_or_assign("name", text(name));
  t.insert_or_assign("description", text(description));
  t.insert_or_assign("inputSchema", Value::object(std::move(schema)));
  return Value::object(std::move(t));
}

Object tools_list_result() {
  Object result;
  result.insert_or_assign(
      "tools",
      Value::array({tool("notary_sign",
                         "Seal a document with the digital notary: its SHA-256, seal identifier and keyed seal.",
                         "document"),
                    tool("notary_timestamp",
                         "Issue a serial-numbered timestamp token over a payload: epoch, serial and signature.",
                         "payload")}));
  return result;
}

// A tool's result: the operation's result both as text and as structured content.
void write_tool_content(std::string_view result, std::string& out) {
  out += "{\"content\":[{\"text\":";
  write_text(result, out);
  out += ",\"type\":\"text\"}],\"structuredContent\":";
  out += result;
  out += '}';
}

// Strings longer than this in a line too long to hold are hashed as they are
// read and never kept.
constexpr std::size_t kLongString = std::size_t{1} << 20;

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
    result(Value::object(initialize_result(request)));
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

// Decodes one UTF-8 character at `at`; false when the bytes are not UTF-8.
bool next_code_point(std::string_view s, std::size_t& at, std::uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return false;
  cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char ck = static_cast<unsigned char>(s[at + k]);
    if ((ck & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (ck & 0x3f);
  }
  at += len;
  return true;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Empty, or nothing but Unicode white space. Stops at the first other byte,
// so a request line is recognised at once whatever its length.
bool is_blank(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::uint32_t cp = 0;
    if (!next_code_point(line, at, cp) || !is_unicode_space(cp)) return false;
  }
  return true;
}

// Where a line's text begins: its first character that is not white space
// (or not UTF-8). npos when all of `bytes` is white space, or when they end
// inside a character that may still be white space.
std::size_t text_start(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t next = at;
    std::uint32_t cp = 0;
    if (!next_code_point(bytes, next, cp)) return bytes.size() - at >= 4 ? at : std::string_view::npos;
    if (!is_unicode_space(cp)) return at;
    at = next;
  }
  return std::string_view::npos;
}

// Hands out `head`, then the rest of the line.
class HeadThenRest final : public jsonline::Source {
 public:
  HeadThenRest(std::string_view head, jsonline::Source& rest) : head_(head), rest_(rest) {}
  std::string_view next() override {
    if (!head_.empty()) return std::exchange(head_, std::string_view());
    return rest_.next();
  }

 private:
  std::string_view head_;
  jsonline::Source& rest_;
};

// The parts of a long line from the line reader, as one text: without the
// line's final CR, ended by a read failure (kept for the caller).
class LineParts final : public jsonline::Source {
 public:
  LineParts(LineReader& input, std::string_view first) : input_(input), first_(first) {}

  std::string_view next() override {
    for (;;) {
      if (done_) return {};
      LineReader::Line part;
      if (pending_) {
        part = *std::exchange(pending_, std::nullopt);
      } else if (!fetch(part)) {
        done_ = true;
        return {};
      }
      if (held_cr_) {
        held_cr_ = false;
        // A CR that ended a part is the line's last byte only if nothing follows.
        if (!(part.complete && part.text.empty())) {
          pending_ = part;
          return "\r";
        }
      }
      if (part.text.ends_with('\r')) {
        part.text.remove_suffix(1);
        held_cr_ = !part.complete;
      }
      done_ = part.complete;
      if (!part.text.empty()) return part.text;
    }
  }

  // Reads to the end of the line, so that the next line starts where it should.
  void finish() {
    while (!next().empty()) {
    }
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool fetch(LineReader::Line& part) {
    if (!first_taken_) {
      first_taken_ = true;
      part = LineReader::Line{first_, false};
      return true;
    }
    auto got = input_.next_part();
    if (!got) {
      error_ = got.error();
      return false;
    }
    part = *got;
    return true;
  }

  LineReader& input_;
  std::string_view first_;
  bool first_taken_ = false;
  std::optional<LineReader::Line> pending_;
  bool held_cr_ = false;
  bool done_ = false;
  std::optional<std::string> error_;
};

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
  LineReader input(read_standard_input, std::size_t{1} << 16, kLongString);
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
