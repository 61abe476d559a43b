// The layouts of everything the bridge writes: the ready notification, the
// two answer envelopes, the error codes and messages, the operations' results
// and the Model Context Protocol's handshake and tool results. Members are always in byte order of
// their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonline/value.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"

namespace tessaline {

// The notification announcing the bridge, without its line feed.
std::string ready_notification();

// {"id":<id>,"jsonrpc":"2.0","result":<what write_result writes>}; a missing
// id (nullptr) is null.
void write_id(const jsonline::Value* id, std::string& out);
template <class WriteResult>
void write_success(const jsonline::Value* id, std::string& out, WriteResult&& write_result) {
  out += "{\"id\":";
  write_id(id, out);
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
void write_failure(const jsonline::Value* id, std::int64_t code, std::string_view message, std::string& out);

// The bridge's errors, each with its fixed message. `fault` is a reader
// fault as jsonline::describe renders it.
void write_parse_error(std::string_view fault, std::string& out);
void write_method_not_found(const jsonline::Value* id, std::string& out);
// Nothing could be issued for the request (the store failed): "Internal error: <reason>".
void write_internal_error(const jsonline::Value* id, std::string_view reason, std::string& out);
// The tool name as JSON text (quoted and escaped).
void write_unknown_tool(const jsonline::Value* id, std::string_view name, std::string& out);
// An id or a tool name holding a string longer than `threshold` bytes, which
// cannot be repeated back.
void write_id_too_long(std::size_t threshold, std::string& out);
void write_tool_name_too_long(const jsonline::Value* id, std::size_t threshold, std::string& out);

void write_seal(const orsellan::NotarySignature& seal, std::string& out);
void write_token(const orsellan::TimestampToken& token, std::string& out);

// The Model Context Protocol: the protocol version answered for the one a
// client asked for, the handshake's result, the tool list, and a tool's
// result wrapping an operation's result text.
std::string_view negotiated_protocol_version(std::string_view requested);
jsonline::Object initialize_result(std::string_view requested_version);
jsonline::Object tools_list_result();
void write_tool_content(std::string_view result, std::string& out);

}  // namespace tessaline
