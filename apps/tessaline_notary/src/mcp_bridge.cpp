#include "mcp_bridge.h"

#include <optional>
#include <string>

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

Value success(Value id, Object result) {
  Object message;
  message.insert_or_assign("jsonrpc", text("2.0"));
  message.insert_or_assign("id", std::move(id));
  message.insert_or_assign("result", Value::object(std::move(result)));
  return Value::object(std::move(message));
}

Value failure(Value id, std::int64_t code, std::string message_text) {
  Object error;
  error.insert_or_assign("code", Value::signed_integer(code));
  error.insert_or_assign("message", Value::string(std::move(message_text)));
  Object message;
  message.insert_or_assign("jsonrpc", text("2.0"));
  message.insert_or_assign("id", std::move(id));
  message.insert_or_assign("error", Value::object(std::move(error)));
  return Value::object(std::move(message));
}

// A string member of an object, or the empty text when the object, the
// member or its string type is missing.
std::string_view string_member(const Value* object, std::string_view name) {
  const Value* member = object != nullptr ? object->find(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

Object seal_result(orsellan::NotarySignature seal) {
  Object result;
  result.insert_or_assign("document_hash", Value::string(std::move(seal.document_hash)));
  result.insert_or_assign("seal_id", Value::string(std::move(seal.seal_id)));
  result.insert_or_assign("signature_hex", Value::string(std::move(seal.signature_hex)));
  return result;
}

Object token_result(orsellan::TimestampToken token) {
  Object result;
  result.insert_or_assign("epoch", Value::unsigned_integer(token.epoch));
  result.insert_or_assign("serial", Value::unsigned_integer(token.serial));
  result.insert_or_assign("signature", Value::string(std::move(token.signature)));
  return result;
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

Object tool_content(Object structured) {
  Object item;
  item.insert_or_assign("type", text("text"));
  item.insert_or_assign("text", Value::string(jsonline::to_string(Value::object(structured))));
  Object result;
  result.insert_or_assign("content", Value::array({Value::object(std::move(item))}));
  result.insert_or_assign("structuredContent", Value::object(std::move(structured)));
  return result;
}

// The answer to one request; nothing for an MCP notification, which must not
// be answered.
std::optional<Value> answer(const Value& request, const orsellan::DigitalNotary& notary,
                            orsellan::TimestampAuthority& tsa) {
  const std::string_view method = string_member(&request, "method");
  const Value* params = request.find("params");
  const Value* id_value = request.find("id");
  if (id_value == nullptr && method.starts_with("notifications/")) return std::nullopt;
  Value id = id_value != nullptr ? *id_value : Value::null();

  if (method == "notary/timestamp") return success(std::move(id), token_result(tsa.issue(string_member(params, "payload"))));
  if (method == "notary/sign") return success(std::move(id), seal_result(notary.sign(string_member(params, "document"))));
  if (method == "initialize") return success(std::move(id), initialize_result(request));
  if (method == "ping") return success(std::move(id), Object());
  if (method == "tools/list") return success(std::move(id), tools_list_result());
  if (method == "tools/call") {
    const std::string_view name = string_member(params, "name");
    const Value* arguments = params != nullptr ? params->find("arguments") : nullptr;
    const auto argument = [&](std::string_view member) { return string_member(arguments, member); };
    if (name == "notary_sign") return success(std::move(id), tool_content(seal_result(notary.sign(argument("document")))));
    if (name == "notary_timestamp") {
      return success(std::move(id), tool_content(token_result(tsa.issue(argument("payload")))));
    }
    return failure(std::move(id), -32602, "Unknown tool: " + jsonline::to_string(Value::string(std::string(name))));
  }
  return failure(std::move(id), -32601, "Method not found");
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

McpBridge::McpBridge(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa)
    : notary_(notary), tsa_(tsa) {}

std::string McpBridge::ready_line() { return ready_notification() + "\n"; }

bool McpBridge::answer_line(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return false;
  // Strings without escapes stay in the line buffer: a long document is
  // hashed where it was read, never copied.
  const auto request = jsonline::read(line, jsonline::Strings::Borrow);
  const std::optional<Value> response =
      request ? answer(*request, notary_, tsa_)
              : failure(Value::null(), -32700,
                        "Parse error: " + request.error().description + " at line " +
                            std::to_string(request.error().line) + " column " +
                            std::to_string(request.error().column));
  if (!response) return false;  // a notification
  jsonline::write(*response, out);
  out.push_back('\n');
  return true;
}

orsellan::Result<void> run_mcp_bridge(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa) {
  if (auto sent = send(McpBridge::ready_line()); !sent) return sent;

  McpBridge bridge(notary, tsa);
  LineReader input(read_standard_input);
  std::string answer;  // reused, so answering allocates no output buffer
  for (;;) {
    const auto next = input.next();
    if (!next) return orsellan::fail("failed reading stdin: " + next.error());
    if (!next->has_value()) return {};  // end of input
    answer.clear();
    if (!bridge.answer_line(**next, answer)) continue;
    // One write per answer: a host reading the pipe sees each answer whole
    // as soon as it is ready.
    if (auto sent = send(answer); !sent) return sent;
  }
}

}  // namespace tessaline
