/*
 * Builds the JSON texts with which the bridge answers as a Model Context Protocol server over
 * JSON-RPC 2.0: errors, the negotiated version, the tool list with its schemas, and tool results.
 * Short answers of fixed shape are appended to the caller's string by hand, with their members in
 * byte order; descriptions and schemas are assembled as jsonline values and then serialised. The
 * write functions only append to `out`, so a caller can put its own text around them. Tool names,
 * arguments and descriptions come from one table, tool_text, which the list and the error messages
 * share. No state is kept between calls.
 */
#include "bridge/bridge_answers.h"

#include "attest/base64.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "attest/base64.h"
#include "jsonline/writer.h"

namespace tessaline {

using jsonline::Array;
using jsonline::Object;
using jsonline::Value;

namespace {

// Copies the characters, so the value may outlive the view, as it must when the argument is a
// temporary such as iso_time's result.
Value text(std::string_view s) { return Value::string(std::string(s)); }
void write_text(std::string_view s, std::string& out) {
  out.push_back('"');
  jsonline::write_escaped(s, out);
  out.push_back('"');
}
// Borrowing is enough here, since to_string has finished before the caller's characters can go
// away.
std::string quoted(std::string_view s) { return jsonline::to_string(Value::borrowed_string(s)); }

}  // namespace

// The message has no id, which in JSON-RPC makes it a notification: no reply to it is expected.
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

// `id` is appended as it stands, so it must already be JSON text: 7, null, or a string with its
// quotes. `message` is plain text and is escaped here.
void write_failure(std::string_view id, std::int64_t code, std::string_view message, std::string& out) {
  out += "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  write_text(message, out);
  out += "},\"id\":";
  out += id;
  out += ",\"jsonrpc\":\"2.0\"}";
}

// JSON-RPC asks for a null id when the request could not be read far enough to know its own.
void write_parse_error(std::string_view fault, std::string& out) {
  write_failure("null", kParseError, "Parse error: " + std::string(fault), out);
}

void write_method_not_found(std::string_view id, std::string& out) {
  write_failure(id, kMethodNotFound, "Method not found", out);
}

void write_internal_error(std::string_view id, std::string_view reason, std::string& out) {
  write_failure(id, kInternalError, "Internal error: " + std::string(reason), out);
}

// The name is quoted as JSON for the reader and then escaped again as part of the message, so foo
// appears on the wire as Unknown tool: \"foo\". An overlong name goes to write_tool_name_too_long
// instead of being echoed.
void write_unknown_tool(std::string_view id, std::string_view name, std::string& out) {
  write_failure(id, kInvalidParams, "Unknown tool: " + quoted(name), out);
}

namespace {

// Begins with a space so that it can follow a noun directly: with 256 it gives "name longer than
// 256 bytes".
std::string longer_than(std::size_t threshold) { return " longer than " + std::to_string(threshold) + " bytes"; }

}  // namespace

// An id that is refused for its length is not sent back, so the answer carries null and states the
// limit instead.
void write_id_too_long(std::size_t threshold, std::string& out) {
  write_failure("null", kInvalidRequest, "Invalid Request: id holds a string" + longer_than(threshold), out);
}

void write_id_too_large(std::size_t budget, std::string& out) {
  write_failure("null", kInvalidRequest, "Invalid Request: id larger than " + std::to_string(budget) + " bytes", out);
}

// The request's id is usable here and is returned; only the name is left out of the message.
void write_tool_name_too_long(std::string_view id, std::size_t threshold, std::string& out) {
  write_failure(id, kInvalidParams, "Unknown tool: name" + longer_than(threshold), out);
}

namespace {

// Digests and seal names are hex digits, letters and '-': nothing to escape.
// Written without looking, since every sealing answer carries three.
void write_plain(std::string_view s, std::string& out) {
  out.push_back('"');
  out += s;
  out.push_back('"');
}

}  // namespace

// The results of the two operations, in byte order of their member names.
void write_seal(const orsellan::Seal& seal, std::string& out) {
  out += "{\"document_hash\":";
  write_plain(seal.document_hash, out);
  out += ",\"seal_id\":";
  write_plain(seal.seal_id, out);
  out += ",\"signature_hex\":";
  write_plain(seal.signature_hex, out);
  out += '}';
}

void write_token(const orsellan::TimestampToken& token, std::string& out) {
  out += "{\"epoch\":";
  // The time and the serial are written as JSON numbers. write_standard_token writes its serial as
  // a string, because that one may not fit in 64 bits.
  out += std::to_string(token.epoch);
  out += ",\"serial\":";
  out += std::to_string(token.serial);
  out += ",\"signature\":";
  write_plain(token.signature, out);
  out += '}';
}

namespace {

// Newest first: the first entry is also the answer to an unknown version, so a new version belongs
// at the front.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

}  // namespace

std::string_view negotiated_protocol_version(std::string_view requested) {
  for (std::string_view known : kProtocolVersions) {
    // Returns the table's own string, not the request's, so the view stays valid after the request
    // is gone.
    if (requested == known) return known;
  }
  return kProtocolVersions[0];  // the newest
}

Object initialize_result(std::string_view requested_version) {
  const std::string_view version = negotiated_protocol_version(requested_version);
  Object capabilities;
  // The empty object is the whole statement: tools are offered, with no optional features of
  // theirs declared.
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

constexpr std::string_view kDocumentText =
    "The document's text, sealed as its UTF-8 bytes. Verify it later with exactly the same text.";
// The middle value tells whether the argument is a JSON object; false means a string. These arrays
// need static storage, because tool_text hands out spans over them.
constexpr ToolArgument kSignArguments[] = {{"document", false, kDocumentText}};
constexpr ToolArgument kTimestampArguments[] = {
    {"payload", false, "The payload's text, stamped as its UTF-8 bytes. Verify it later with exactly the same text."}};
constexpr ToolArgument kStandardTimestampArguments[] = {
    {"payload", false, "The payload's text, stamped as the SHA-256 of its UTF-8 bytes."}};
constexpr ToolArgument kBundleArguments[] = {{"document", false, kDocumentText}};
constexpr ToolArgument kVerifyArguments[] = {
    {"record", true, "The record exactly as notary_sign, notary_timestamp or notary_bundle returned it (their "
                     "structured content), or as the sign, timestamp or bundle command printed it with --json."},
    {"document", false, "The document's text, exactly as it was when the record was made."}};

// Holds views and a span only, so it may be returned and copied freely as long as they point at
// constants, as they do in tool_text.
struct ToolText {
  std::string_view name, title, description;
  std::span<const ToolArgument> arguments;
};

// The one source of the tools' texts; tool_name and tool_arguments read it too, so a renamed tool
// changes in the list and in the error messages together. The descriptions mention other tools by
// name, and those mentions have to be changed by hand. Without a default case, a compiler that
// warns about unhandled enum values can point at a tool that has no text.
ToolText tool_text(Tool tool) {
  switch (tool) {
    case Tool::Sign:
      return {"notary_sign", "Seal a document",
              "Seals a text document with the digital notary. The result is the seal record (kind \"seal\": the "
              "document's SHA-256, the keyed seal, its identifier, the time and the signer), exactly as "
              "`tessaline-notary sign --json` prints it. Keep the record with the document: notary_verify, or "
              "`tessaline-notary verify --record` on the command line, later shows that this document was sealed "
              "at that time and has not changed since.",
              kSignArguments};
    case Tool::Timestamp:
      return {"notary_timestamp", "Timestamp a payload",
              "Issues a serial-numbered timestamp token over a text payload. The result is the token record (kind "
              "\"timestamp_token\": the serial number, the time, the payload's SHA-256, the authority and its "
              "signature), exactly as `tessaline-notary timestamp --json` prints it. Keep it as evidence that the "
              "payload existed at that time; notary_verify checks it later. Each call takes the next serial number.",
              kTimestampArguments};
    case Tool::StandardTimestamp:
      return {"notary_timestamp_rfc3161", "Timestamp a payload with a standard RFC 3161 token",
              "Issues a standard RFC 3161 time-stamp token over the SHA-256 of a text payload, signed by the "
              "authority's certificate. The result holds the token (base64 of its DER TimeStampToken), its serial "
              "number and its time in UTC with milliseconds. Anyone can check it without this program: "
              "`openssl ts -verify -token_in -in TOKEN.der -data PAYLOAD -CAfile ROOT.pem`, PDF readers and "
              "code-signing tools too. With a store, each call takes the store's next serial number; without one, "
              "the serial is 127 random bits.",
              kStandardTimestampArguments};
    case Tool::Bundle:
      return {"notary_bundle", "Seal and timestamp a document as one evidence bundle",
              "Seals a text document and stamps it with a timestamp token in one court evidence bundle. The result "
              "is the bundle record (kind \"evidence_bundle\": a seal record and a token record of the same "
              "document), exactly as `tessaline-notary bundle --json` prints it. Keep it as the evidence to produce "
              "later; notary_verify or `tessaline-notary verify --record` checks both parts against the document. "
              "Each call takes the next serial number.",
              kBundleArguments};
    case Tool::Verify:
      return {"notary_verify", "Verify a record against a document",
              "Checks a document against a seal, token or bundle record made by this notary's keys (by "
              "notary_sign, notary_timestamp, notary_bundle, or the sign, timestamp and bundle commands with "
              "--json). The result is {\"verified\": true}, or {\"verified\": false, \"reason\": ...} with the "
              "reason `tessaline-notary verify` prints: document digest differs, seal does not match, authority "
              "differs, or token signature does not match. A record that cannot be read is a tool error. Changes "
              "nothing.",
              kVerifyArguments};
  }
  // Reached only by a value outside the cases above, which gets an empty name and no arguments.
  return {};
}

Object described_members(std::string_view type, std::string_view description) {
  Object o;
  o.insert_or_assign("type", text(type));
  o.insert_or_assign("description", text(description));
  return o;
}

Value described(std::string_view type, std::string_view description) {
  return Value::object(described_members(type, description));
}

// 64 lowercase digits are the 32 bytes of a SHA-256. The anchors matter, because a JSON Schema
// pattern otherwise matches anywhere inside the string. The keyed seal and the token signature are
// described with the same form.
Value hex_digest(std::string_view description) {
  Object o = described_members("string", description);
  o.insert_or_assign("pattern", text("^[0-9a-f]{64}$"));
  return Value::object(std::move(o));
}

// `const` allows a single value, so a host can tell the kinds of record apart by this member
// alone.
Value kind_of(std::string_view kind) {
  Object o;
  o.insert_or_assign("const", text(kind));
  o.insert_or_assign("description", text("What the record is"));
  return Value::object(std::move(o));
}

// An object schema requiring `required` (every property when empty);
// `closed` refuses members it does not name. Records stay open, so that a
// host reading an older description still takes them.
Value object_schema(Object properties, bool closed, Array required = {}) {
  // Has to run before `properties` is moved into the schema below. An empty list means that every
  // property is required, so a schema whose properties are all optional cannot be asked for this
  // way.
  if (required.empty()) {
    for (const auto& [name, property] : properties) required.push_back(text(name));
  }
  Object o;
  o.insert_or_assign("type", text("object"));
  o.insert_or_assign("properties", Value::object(std::move(properties)));
  o.insert_or_assign("required", Value::array(std::move(required)));
  // Left out when open, since JSON Schema allows unnamed members by default.
  if (closed) o.insert_or_assign("additionalProperties", Value::boolean(false));
  return Value::object(std::move(o));
}

// The members every record may carry beside its fields (absent from records
// made before they were added, so never required): the layout's version, the
// key id of the engine that made it (`key_member`, none for a bundle, whose
// parts carry theirs), and the attestation when a signing key was given.
void add_record_members(Object& p, std::string_view key_member, std::string_view key_description) {
  p.insert_or_assign("format", described("integer", "The record layout's version"));
  // A bundle passes an empty name and so gets only the format and the attestation. The pattern's
  // 16 hex digits are the first 8 bytes of the key's SHA-256.
  if (!key_member.empty()) {
    Object key = described_members("string", std::string(key_description) +
                                                 ": the first 16 hex digits of a SHA-256 of the key");
    key.insert_or_assign("pattern", text("^[0-9a-f]{16}$"));
    p.insert_or_assign(std::string(key_member), Value::object(std::move(key)));
  }
  Object a;
  a.insert_or_assign("algorithm", described("string", "The attestation's algorithm"));
  a.insert_or_assign("key_id", described("string", "The id of the signing key that attested the record"));
  a.insert_or_assign("signature", described("string", "The signature over the record's attested text, in base64"));
  Object attestation = described_members("object", "With a signing key: a signature that anyone with its public "
                                                    "key can check");
  attestation.insert_or_assign("properties", Value::object(std::move(a)));
  // The attestation as a whole is optional, but one that is present must have these three members.
  attestation.insert_or_assign("required", Value::array({text("algorithm"), text("key_id"), text("signature")}));
  p.insert_or_assign("attestation", Value::object(std::move(attestation)));
}

Value seal_schema() {
  Object p;
  p.insert_or_assign("kind", kind_of("seal"));
  p.insert_or_assign("document_hash", hex_digest("SHA-256 of the document"));
  p.insert_or_assign("seal_id", described("string", "The seal's identifier: NOTARY-, then the first 8 hex digits "
                                                    "of the digest and of the seal, in capitals"));
  p.insert_or_assign("signature_hex", hex_digest("The keyed seal over the digest, the time and the signer"));
  p.insert_or_assign("signed_at", described("integer", "When it was sealed, in seconds since 1970-01-01T00:00:00Z"));
  p.insert_or_assign("signer_identity", described("string", "The notary that sealed it"));
  add_record_members(p, "notary_key_id", "The notary key that sealed it");
  // The required members are spelled out because an empty list would also demand format,
  // notary_key_id and attestation, which older or unattested records lack.
  return object_schema(std::move(p), false,
                       {text("document_hash"), text("kind"), text("seal_id"), text("signature_hex"), text("signed_at"),
                        text("signer_identity")});
}

Value token_schema() {
  Object p;
  p.insert_or_assign("kind", kind_of("timestamp_token"));
  p.insert_or_assign("authority", described("string", "The timestamp authority that issued it"));
  p.insert_or_assign("epoch", described("integer", "When it was issued, in seconds since 1970-01-01T00:00:00Z"));
  p.insert_or_assign("payload_hash", hex_digest("SHA-256 of the payload"));
  p.insert_or_assign("serial", described("integer", "The token's serial number, one more for each token issued"));
  p.insert_or_assign("signature", hex_digest("The authority's keyed signature over the serial, time and digest"));
  add_record_members(p, "authority_key_id", "The authority key that signed it");
  // As for a seal, the list leaves out the members that add_record_members put in, so they stay
  // optional.
  return object_schema(std::move(p), false,
                       {text("authority"), text("epoch"), text("kind"), text("payload_hash"), text("serial"),
                        text("signature")});
}

Value output_schema(Tool tool) {
  switch (tool) {
    case Tool::Sign: return seal_schema();
    case Tool::Timestamp: return token_schema();
    case Tool::StandardTimestamp: {
      Object p;
      p.insert_or_assign("kind", kind_of("rfc3161_token"));
      p.insert_or_assign("serial", described("string", "The token's serial number, in decimal"));
      p.insert_or_assign("gen_time", described("string", "When it was issued: ISO 8601 in UTC, with milliseconds"));
      p.insert_or_assign("token", described("string", "The RFC 3161 TimeStampToken, DER, in base64"));
      // No list is given, so kind, serial, gen_time and token are all required;
      // write_standard_token writes exactly these four.
      return object_schema(std::move(p), false);
    }
    case Tool::Bundle: {
      Object p;
      p.insert_or_assign("kind", kind_of("evidence_bundle"));
      p.insert_or_assign("bsa_63_compliant",
                         described("boolean", "Made for Section 63 of the Bharatiya Sakshya Adhiniyam 2023"));
      p.insert_or_assign("notary_signature", seal_schema());
      p.insert_or_assign("timestamp_token", token_schema());
      p.insert_or_assign("standard_token",
                         described("string", "With an authority that has a certificate: an RFC 3161 "
                                             "TimeStampToken of the document, DER, in base64"));
      add_record_members(p, "", "");
      // standard_token is missing from the list on purpose: only an authority with a certificate
      // adds one, and a bundle without it is still complete.
      return object_schema(std::move(p), false,
                           {text("bsa_63_compliant"), text("kind"), text("notary_signature"), text("timestamp_token")});
    }
    case Tool::Verify: {
      Object p;
      p.insert_or_assign("verified", described("boolean", "Whether the record matches the document"));
      p.insert_or_assign("reason", described("string", "What did not match, when it did not"));
      // Only `verified` is required, because write_verdict gives a reason only with false. The
      // schema is closed, so a member added to the verdict must be added here as well.
      return object_schema(std::move(p), true, {text("verified")});
    }
  }
  return Value();
}

// These are hints for the host, which may use them to decide when to ask its user; nothing here
// enforces them. The other two are fixed at false for the tools listed.
Value annotations(bool read_only, bool idempotent) {
  Object o;
  o.insert_or_assign("readOnlyHint", Value::boolean(read_only));
  o.insert_or_assign("destructiveHint", Value::boolean(false));
  o.insert_or_assign("idempotentHint", Value::boolean(idempotent));
  o.insert_or_assign("openWorldHint", Value::boolean(false));
  return Value::object(std::move(o));
}

// Sealing changes nothing unless a store keeps the seal; a token advances the
// serial; verifying only reads. Nothing reaches beyond this machine.
Value tool_annotations(Tool tool, bool keeps_records) {
  switch (tool) {
    // Both hints turn on the same fact. Without a store a seal is read-only and repeatable, so
    // both are true; with one, each call may leave a record behind, so both are false.
    case Tool::Sign: return annotations(!keeps_records, !keeps_records);
    case Tool::Timestamp:
    case Tool::StandardTimestamp:
    case Tool::Bundle: return annotations(false, false);
    case Tool::Verify: return annotations(true, true);
  }
  return Value();
}

// Joins what the other tables say about one tool into its entry in the list. keeps_records reaches
// only the annotations; the schemas are the same with and without a store.
Value tool_entry(Tool tool, bool keeps_records) {
  const ToolText t = tool_text(tool);
  Object properties;
  for (const ToolArgument& a : t.arguments) {
    properties.insert_or_assign(std::string(a.name), described(a.object ? "object" : "string", a.description));
  }
  Array required;  // in the order the arguments are listed, not by name
  // Each listed argument is required; there are no optional ones, and missing_argument words the
  // refusal.
  for (const ToolArgument& a : t.arguments) required.push_back(text(a.name));
  Object o;
  o.insert_or_assign("name", text(t.name));
  o.insert_or_assign("title", text(t.title));
  o.insert_or_assign("description", text(t.description));
  // The input is closed, unlike the records, so a misspelt argument is refused and not ignored;
  // unknown_argument words that refusal.
  o.insert_or_assign("inputSchema", object_schema(std::move(properties), true, std::move(required)));
  o.insert_or_assign("outputSchema", output_schema(tool));
  o.insert_or_assign("annotations", tool_annotations(tool, keeps_records));
  return Value::object(std::move(o));
}

std::string for_tool(Tool tool, std::string_view message) { return std::string(tool_name(tool)) + ": " + std::string(message); }

// Carries its article, so that it reads well both in brackets and after "must be".
std::string_view type_of(const ToolArgument& argument) { return argument.object ? "an object" : "a string"; }

}  // namespace

std::string_view tool_name(Tool tool) { return tool_text(tool).name; }

std::span<const ToolArgument> tool_arguments(Tool tool) { return tool_text(tool).arguments; }

// The tools keep the order of kTools. The standard time-stamp tool is listed only when
// standard_tokens is set, so a host is not offered a tool that the caller says cannot be used.
std::string tools_list_result(bool keeps_records, bool standard_tokens) {
  Array tools;
  for (Tool tool : kTools) {
    if (tool != Tool::StandardTimestamp || standard_tokens) tools.push_back(tool_entry(tool, keeps_records));
  }
  Object result;
  result.insert_or_assign("tools", Value::array(std::move(tools)));
  return jsonline::to_string(Value::object(std::move(result)));
}

namespace {

// Milliseconds since 1970 as ISO 8601 in UTC: 2026-12-16T19:40:00.123Z.
std::string iso_time(std::int64_t unix_ms) {
  // floor rounds down for times before 1970 too, so the time of day is never negative: -1 ms falls
  // on 1969-12-31 with 86399999 ms left, and gives 1969-12-31T23:59:59.999Z. A cast would round
  // towards zero and pick the wrong day.
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(unix_ms)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(at - day);
  // A time with a four-digit year takes 24 characters and the closing zero; snprintf stops at the
  // buffer's size whatever the year.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

// The token is binary DER, which JSON cannot hold as it is, hence the base64. The members must
// stay those that output_schema lists for this tool.
void write_standard_token(const attest::TimeStampAnswer& answer, std::string& out) {
  Object o;
  o.insert_or_assign("kind", text("rfc3161_token"));
  o.insert_or_assign("serial", text(answer.serial));
  o.insert_or_assign("gen_time", text(iso_time(answer.gen_time_unix_ms)));
  o.insert_or_assign("token", text(attest::base64_encode(answer.token)));
  out += jsonline::to_string(Value::object(std::move(o)));
}

// `structured` must already be a JSON object, since it is written twice: escaped as text for hosts
// that read only the content, then as it stands for those that read structured results.
// {"verified":true} thus appears first as the string "{\"verified\":true}".
void write_tool_result(std::string_view structured, std::string& out) {
  out += "{\"content\":[{\"text\":";
  write_text(structured, out);
  out += ",\"type\":\"text\"}],\"structuredContent\":";
  out += structured;
  out += '}';
}

// A tool that fails still gives a JSON-RPC result, marked by isError, so that the model calling it
// can read the reason; write_failure is for requests that fail as requests. There is no
// structuredContent here, as a plain message would not fit the tool's output schema.
void write_tool_error(std::string_view message, std::string& out) {
  out += "{\"content\":[{\"text\":";
  write_text(message, out);
  out += ",\"type\":\"text\"}],\"isError\":true}";
}

// No mismatch means that the record matches. A mismatch is an ordinary answer with its reason, not
// a tool error.
void write_verdict(const std::optional<std::string>& mismatch, std::string& out) {
  if (!mismatch) {
    out += "{\"verified\":true}";
    return;
  }
  out += "{\"reason\":";
  write_text(*mismatch, out);
  out += ",\"verified\":false}";
}

std::string arguments_not_an_object(Tool tool) { return for_tool(tool, "arguments must be an object"); }

std::string unknown_argument(Tool tool, std::string_view name) {
  return for_tool(tool, "unknown argument " + quoted(name));
}

// Gives the limit in place of the name, so that an overlong name is not copied into the answer.
std::string unknown_argument_too_long(Tool tool, std::size_t threshold) {
  return for_tool(tool, "unknown argument (its name is" + longer_than(threshold) + ")");
}

// For the sealing tool this reads: notary_sign: missing argument "document" (a string).
std::string missing_argument(Tool tool, const ToolArgument& argument) {
  return for_tool(tool, "missing argument " + quoted(argument.name) + " (" + std::string(type_of(argument)) + ")");
}

// For the verifying tool this reads: notary_verify: argument "record" must be an object.
std::string argument_of_wrong_type(Tool tool, const ToolArgument& argument) {
  return for_tool(tool, "argument " + quoted(argument.name) + " must be " + std::string(type_of(argument)));
}

std::string record_too_large(Tool tool, std::size_t threshold) {
  return for_tool(tool, "argument \"record\" is larger than " + std::to_string(threshold) +
                            " bytes; records are a few hundred bytes");
}

// The reason is passed on unchanged behind the tool's name, so it should read as the end of a
// sentence.
std::string unreadable_record(Tool tool, std::string_view reason) { return for_tool(tool, reason); }

}  // namespace tessaline
