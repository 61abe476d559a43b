// The `mcp` command: JSON-RPC 2.0 over standard input and output, one message
// per line, serving "notary/sign" and "notary/timestamp", and the Model
// Context Protocol handshake with the same two operations as tools.
#pragma once

#include "orsellan/ed25519_digital_notary.h"
#include "orsellan/error.h"
#include "orsellan/rfc3161_timestamp_authority.h"

namespace tessaline {

// Announces itself, then answers every non-blank input line in order until
// input ends (success). A failed write of an answer, or a failed read of
// input, ends it with an error.
orsellan::Result<void> run_mcp_bridge(const orsellan::DigitalNotary& notary,
                                      orsellan::TimestampAuthority& tsa);

}  // namespace tessaline
