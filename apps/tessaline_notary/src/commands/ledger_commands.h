// The audit ledger's commands: audit-log appends a transfer; status shows the
// notary's public identifier and the ledger's newest hash (the audit root);
// audit-verify checks the whole chain.
#pragma once

#include <cstdint>
#include <optional>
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
struct AuditVerifyRequest {
  bool quiet = false;                  // no progress line
  std::optional<std::string> since;    // an older checkpoint the log must extend, a path
  std::optional<std::string> log_key;  // the log's verifier key, to check that checkpoint's signature, a path
  bool operator==(const AuditVerifyRequest&) const = default;
};
AuditVerifyRequest read_audit_verify_request(const cmdline::Parsed& parsed);

// Walks the whole ledger: status 0 when the chain is intact, 3 when an entry
// breaks it (the same convention as verify). With a store, then rebuilds
// the log's tree from the records and compares it with the kept one, and
// with `since` checks that today's tree extends the older checkpoint: 3 when
// either fails.
// A progress line is drawn on a terminal for a long ledger unless `quiet`.
orsellan::Result<int> run_audit_verify(const AuditVerifyRequest& request, RunContext& context);

}  // namespace tessaline
