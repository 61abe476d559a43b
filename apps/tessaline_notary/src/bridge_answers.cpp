/*
 * Builds the bridge's outgoing JSON in two ways. Answers written per request are appended to the
 * caller's string as fixed punctuation with the variable parts in between, and write_failure() is
 * the one envelope that the error writers fill with their code and message. The ready
 * notification, the handshake and the tool list are built as jsonline objects instead. The
 * appending functions leave what is already in the string alone, so answers can be gathered in one
 * buffer.
 */
#include "bridge_answers.h"

#include <utility>

#include "jsonline/writer.h"

namespace tessaline {

using jsonline::Object;
using jsonline::Value;

namespace {

Value text(std::string_view s) { return Value::string(std::string(s)); }
// Text from outside the fixed layout goes through here to be quoted and escaped; appended raw, a
// quote in it would end the JSON string early.
void write_text(std::string_view s, std::string& out) { jsonline::write(Value::borrowed_string(s), out); }

}  // namespace

// The message has no "id", which in JSON-RPC marks a notification that gets no response.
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

void write_id(const Value* id, std::string& out) {
  if (id == nullptr) {
    out += "null";
  } else {
    jsonline::write(*id, out);
  }
}

// The literal pieces fix the member order, so a new member must be put in at its sorted place. A
// null id with code -32601 and "Method not found" gives {"error":{"code":-32601,"message":"Method
// not found"},"id":null,"jsonrpc":"2.0"}.
void write_failure(const Value* id, std::int64_t code, std::string_view message, std::string& out) {
  out += "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  write_text(message, out);
  out += "},\"id\":";
  write_id(id, out);
  out += ",\"jsonrpc\":\"2.0\"}";
}

void write_parse_error(std::string_view fault, std::string& out) {
  write_failure(nullptr, kParseError, "Parse error: " + std::string(fault), out);
}

void write_method_not_found(const Value* id, std::string& out) {
  write_failure(id, kMethodNotFound, "Method not found", out);
}

void write_internal_error(const Value* id, std::string_view reason, std::string& out) {
  write_failure(id, kInternalError, "Internal error: " + std::string(reason), out);
}

// The name is turned into JSON text first and the whole message is escaped again by
// write_failure(): the tool foo reads as Unknown tool: "foo" once decoded, and stands as \"foo\"
// in the raw answer.
void write_unknown_tool(const Value* id, std::string_view name, std::string& out) {
  write_failure(id, kInvalidParams, "Unknown tool: " + jsonline::to_string(Value::borrowed_string(name)), out);
}

namespace {

// The leading space joins it to the words before: a threshold of 100 ends the message with "name
// longer than 100 bytes".
std::string longer_than(std::size_t threshold) { return " longer than " + std::to_string(threshold) + " bytes"; }

}  // namespace

// Answers with a null id, since the request's own id is the very thing that cannot be repeated.
void write_id_too_long(std::size_t threshold, std::string& out) {
  write_failure(nullptr, kInvalidRequest, "Invalid Request: id holds a string" + longer_than(threshold), out);
}

void write_tool_name_too_long(const Value* id, std::size_t threshold, std::string& out) {
  write_failure(id, kInvalidParams, "Unknown tool: name" + longer_than(threshold), out);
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

// The epoch and the serial are written as bare JSON numbers, only the signature as a string.
void write_token(const orsellan::TimestampToken& token, std::string& out) {
  out += "{\"epoch\":";
  out += std::to_string(token.epoch);
  out += ",\"serial\":";
  out += std::to_string(token.serial);
  out += ",\"signature\":";
  write_text(token.signature, out);
  out += '}';
}

namespace {

// The order matters: the first entry is the fallback for a version that is not listed, so a newer
// one belongs at the front.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

}  // namespace

// Only an exact match is echoed: "2025-03-26" returns itself, while "2024-01-01" or an empty
// request returns "2025-11-25". The view returned points into the constant table, not into the
// argument, so it stays valid after the request is gone.
std::string_view negotiated_protocol_version(std::string_view requested) {
  for (std::string_view known : kProtocolVersions) {
    if (requested == known) return known;
  }
  return kProtocolVersions[0];  // the newest
}

Object initialize_result(std::string_view requested_version) {
  const std::string_view version = negotiated_protocol_version(requested_version);
  Object capabilities;
  // In the Model Context Protocol the presence of "tools" announces the capability; the empty
  // object adds no options.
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

namespace {

// Describes a tool with a single string argument. For "document" the schema's properties become
// {"document":{"type":"string"}}.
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

}  // namespace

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

}  // namespace tessaline
