// The `mcp` command: JSON-RPC 2.0 over standard input and output, one message
// per line, serving "notary/sign" and "notary/timestamp", and the Model
// Context Protocol with the tools notary_sign, notary_timestamp,
// notary_bundle and notary_verify.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_issuer.h"
#include "bridge/request_reader.h"
#include "jsonline/reader.h"
#include "orsellan/error.h"
#include "records/record_checks.h"

namespace tessaline {

struct BridgeOptions {
  // Lines longer than this are answered from a stream; strings longer than
  // this are hashed as they are read and never kept. Tests may lower it.
  std::size_t long_string = std::size_t{1} << 20;
  // The issuer keeps what it issues (in a store): the tools' annotations say so.
  bool keeps_records = false;
};

class McpBridge {
 public:
  // The issuer and the verifier must outlive the bridge.
  McpBridge(BridgeIssuer& issuer, const Verifier& verifier, BridgeOptions options = {});

  // The notification announcing the bridge, with its line feed.
  static std::string ready_line();

  // Answers one input line (without its line feed; a trailing CR is ignored):
  // appends one JSON message and a line feed to `out` and returns true, or
  // returns false for a blank line or a notification, which get no answer.
  // Any bytes give either one well-formed answer or none. Whatever the line
  // holds, the bridge keeps at most a few MiB of it.
  bool answer_line(std::string_view line, std::string& out);

  // The same for a line too long to hold, read from `line` in pieces (its
  // line feed and final CR already removed), with the same answers.
  bool answer_stream(jsonline::Source& line, std::string& out);

 private:
  bool answer(std::string& out);
  void answer_method(std::string_view id, std::string& out);
  const orsellan::HexDigest& digest_of(const std::optional<orsellan::Digest>& text);

  BridgeIssuer& issuer_;
  const Verifier& verifier_;
  BridgeOptions options_;
  RequestReader reader_;
  std::string tools_list_;  // the same for every request: made once, when first asked for
  orsellan::HexDigest hex_;
  // The records of the notary/sign and notary/timestamp methods, reused so
  // that a request allocates none.
  SealRecord seal_;
  TokenRecord token_;
};

// Announces itself, then answers every non-blank input line in order until
// input ends (success). The answers to the lines already read are written
// together, after the issuer has made their records durable, and before the
// bridge waits for more input. A failed write of an answer, a failed read of
// input or a failed commit ends it with an error; the answers of a batch
// whose commit failed are not written. A store that went away is no such
// failure: the answers whose records it did not keep become errors (see
// BridgeIssuer::commit) and the bridge goes on.
orsellan::Result<void> run_mcp_bridge(BridgeIssuer& issuer, const Verifier& verifier, bool keeps_records);

}  // namespace tessaline
