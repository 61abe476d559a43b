// The log's commands: checkpoint signs and keeps the tree's newest
// checkpoint and prints it; prove prints the proof that a record is in the
// log, or that the log extends an older checkpoint. audit-verify's check of
// the log is ledger_commands'.
#pragma once

#include <optional>
#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

// The log's signing key: --log-key, else TESSALINE_LOG_KEY.
orsellan::Result<int> run_checkpoint(const std::optional<std::string>& log_key_option, RunContext& context);

struct ProveRequest {
  std::optional<std::string> record;   // a seal's or token's record, or a standard token (DER), a path
  std::optional<std::string> since;    // an older checkpoint, a path
  std::optional<std::string> log_key;  // --log-key: sign a new checkpoint to prove against
  bool operator==(const ProveRequest&) const = default;
};
ProveRequest read_prove_request(const cmdline::Parsed& parsed);

// Prints a C2SP tlog-proof of the record, or a consistency proof from the
// older checkpoint, against the newest kept checkpoint or, with a log key
// (option or setting), a new one.
orsellan::Result<int> run_prove(const ProveRequest& request, RunContext& context);

}  // namespace tessaline
