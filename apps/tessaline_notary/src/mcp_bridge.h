// The `mcp` command: JSON-RPC 2.0 over standard input and output, one message
// per line, serving "notary/sign" and "notary/timestamp", and the Model
// Context Protocol handshake with the same two operations as tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "jsonline/reader.h"

#include "bridge_issuer.h"
#include "orsellan/error.h"

namespace tessaline {

class McpBridge {
 public:
  // Lines longer than this are answered from a stream, in which strings
  // longer than this are hashed as they are read and never kept.
  static constexpr std::size_t kLongString = std::size_t{1} << 20;

  // The issuer must outlive the bridge. Tests may lower long_string.
  explicit McpBridge(BridgeIssuer& issuer, std::size_t long_string = kLongString);

  // The notification announcing the bridge, with its line feed.
  static std::string ready_line();

  // Answers one input line (without its line feed; a trailing CR is ignored):
  // appends one JSON message and a line feed to `out` and returns true, or
  // returns false for a blank line or a notification, which get no answer.
  // Any bytes give either one well-formed answer or none.
  bool answer_line(std::string_view line, std::string& out);

  // The same for a line too long to hold, read from `line` in pieces (its
  // line feed and final CR already removed). The answers are those of
  // answer_line, except that an id holding a string longer than long_string,
  // or a tool name that long, cannot be repeated: the id is answered with
  // -32600 (and id null), the tool name with -32602.
  bool answer_stream(jsonline::Source& line, std::string& out);

 private:
  BridgeIssuer& issuer_;
  std::size_t long_string_;
};

// Announces itself, then answers every non-blank input line in order until
// input ends (success). The answers to the lines already read are written
// together, after the issuer has made their records durable, and before the
// bridge waits for more input. A failed write of an answer, a failed read of
// input or a failed commit ends it with an error; the answers of a batch
// whose commit failed are not written. A store that went away is no such
// failure: the answers whose records it did not keep become errors (see
// BridgeIssuer::commit) and the bridge goes on.
orsellan::Result<void> run_mcp_bridge(BridgeIssuer& issuer);

}  // namespace tessaline
