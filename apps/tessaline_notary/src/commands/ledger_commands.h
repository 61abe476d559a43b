// The audit ledger's commands: audit-log appends a transfer; status shows the
// notary's public identifier and the ledger's newest hash (the audit root);
// audit-verify checks the whole chain.
#pragma once

#include <cstdint>
#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

struct AuditLogRequest {
  std::string account;
  std::uint64_t amount = 0;
  bool operator==(const AuditLogRequest&) const = default;
};

AuditLogRequest read_audit_log_request(const cmdline::Parsed& parsed);

orsellan::Result<int> run_audit_log(const AuditLogRequest& request, RunContext& context);
orsellan::Result<int> run_status(RunContext& context);
// Walks the whole ledger: status 0 when the chain is intact, 3 when an entry
// breaks it (the same convention as verify).
// A progress line is drawn on a terminal for a long ledger unless `quiet`.
orsellan::Result<int> run_audit_verify(bool quiet, RunContext& context);

}  // namespace tessaline
