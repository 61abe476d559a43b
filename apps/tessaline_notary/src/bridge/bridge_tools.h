// tools/call: finds the tool, checks the call's arguments against the tool's
// input schema and runs it. A call that does not fit is a tool error naming
// the argument; an unknown tool is error -32602.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/bridge_issuer.h"
#include "bridge/request_reader.h"
#include "records/record_checks.h"

namespace tessaline {

// Appends the whole answer, with the id given as JSON text. `threshold` is
// the request reader's: longer strings were not kept.
void answer_tool_call(const BridgeRequest& request, std::string_view id, BridgeIssuer& issuer,
                      const Verifier& verifier, std::size_t threshold, std::string& out);

}  // namespace tessaline
