// The layouts of everything the bridge writes: the ready notification, the
// two answer envelopes, the error codes and messages, the operations'
// results, and the Model Context Protocol's handshake, tool list, tool
// results and tool errors. Members are always in byte order of their names.
//
// An id is passed as the JSON text to write back ("null" for none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "attest/timestamps.h"
#include "jsonline/value.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"

namespace tessaline {

// The notification announcing the bridge, without its line feed.
std::string ready_notification();

// {"id":<id>,"jsonrpc":"2.0","result":<what write_result writes>}
template <class WriteResult>
void write_success(std::string_view id, std::string& out, WriteResult&& write_result) {
  out += "{\"id\":";
  out += id;
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  write_result(out);
  out += '}';
}
// JSON-RPC 2.0 error codes.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// {"error":{"code":<code>,"message":<message>},"id":<id>,"jsonrpc":"2.0"}
void write_failure(std::string_view id, std::int64_t code, std::string_view message, std::string& out);

// The bridge's errors, each with its fixed message. `fault` is a reader
// fault as jsonline::describe renders it.
void write_parse_error(std::string_view fault, std::string& out);
void write_method_not_found(std::string_view id, std::string& out);
// Nothing could be issued for the request (the store failed): "Internal error: <reason>".
void write_internal_error(std::string_view id, std::string_view reason, std::string& out);
// The tool name as JSON text (quoted and escaped).
void write_unknown_tool(std::string_view id, std::string_view name, std::string& out);
// An id that cannot be repeated back: it holds a string longer than
// `threshold` bytes, or takes more than `budget` bytes to hold. Its answer's id is null.
void write_id_too_long(std::size_t threshold, std::string& out);
void write_id_too_large(std::size_t budget, std::string& out);
void write_tool_name_too_long(std::string_view id, std::size_t threshold, std::string& out);

// The results of notary/sign and notary/timestamp.
void write_seal(const orsellan::Seal& seal, std::string& out);
void write_token(const orsellan::TimestampToken& token, std::string& out);

// The Model Context Protocol: the protocol version answered for the one a
// client asked for, and the handshake's result.
std::string_view negotiated_protocol_version(std::string_view requested);
jsonline::Object initialize_result(std::string_view requested_version);

// The tools, in the order tools/list gives them. The standard token's is
// offered only when the bridge has an authority with a certificate.
enum class Tool { Sign, Timestamp, StandardTimestamp, Bundle, Verify };
inline constexpr Tool kTools[] = {Tool::Sign, Tool::Timestamp, Tool::StandardTimestamp, Tool::Bundle, Tool::Verify};

// An argument of a tool: every one is required; a text is a JSON string.
struct ToolArgument {
  std::string_view name;
  bool object;  // else a string
  std::string_view description;
};

std::string_view tool_name(Tool tool);
std::span<const ToolArgument> tool_arguments(Tool tool);

// The result of tools/list. Its annotations tell hosts whether sealing keeps
// a record (in a store) or changes nothing.
std::string tools_list_result(bool keeps_records, bool standard_tokens);

// notary_timestamp_rfc3161's result: {"gen_time":..,"kind":"rfc3161_token",
// "serial":..,"token":<base64 of the TimeStampToken's DER>}.
void write_standard_token(const attest::TimeStampAnswer& answer, std::string& out);

// A tool's result: the structured content (a JSON object's text), also as text.
void write_tool_result(std::string_view structured, std::string& out);
// A tool's error: the message as text, with isError.
void write_tool_error(std::string_view message, std::string& out);
// notary_verify's result: {"verified":true}, or false with the reason.
void write_verdict(const std::optional<std::string>& mismatch, std::string& out);

// The messages of a call whose arguments do not fit the tool's schema; each
// names the tool and the argument.
std::string arguments_not_an_object(Tool tool);
std::string unknown_argument(Tool tool, std::string_view name);
std::string unknown_argument_too_long(Tool tool, std::size_t threshold);
std::string missing_argument(Tool tool, const ToolArgument& argument);
std::string argument_of_wrong_type(Tool tool, const ToolArgument& argument);
std::string record_too_large(Tool tool, std::size_t threshold);
// The record argument as the record reader names it in its errors.
inline constexpr std::string_view kRecordArgumentSource = "arguments.record";
std::string unreadable_record(Tool tool, std::string_view reason);

}  // namespace tessaline
