#include "commands/ledger_commands.h"

#include "actions/actions.h"
#include "platform/output.h"
#include "records/reports.h"

namespace tessaline {

AuditLogRequest read_audit_log_request(const cmdline::Parsed& p) {
  return AuditLogRequest{p.text("account"), p.number("amount")};
}

orsellan::Result<int> run_audit_log(const AuditLogRequest& r, RunContext& context) {
  const auto entry = append_transfer(context, r.account, r.amount);
  if (!entry) return std::unexpected(entry.error());
  print(audit_report(*entry));
  return 0;
}

orsellan::Result<int> run_status(RunContext& context) {
  const auto root = audit_root(context);
  if (!root) return std::unexpected(root.error());
  print(status_report(context.spine.notary.key_fingerprint_hex(), *root));
  return 0;
}

orsellan::Result<int> run_audit_verify(bool quiet, RunContext& context) {
  const auto check = check_audit_chain(context, quiet);
  if (!check) return std::unexpected(check.error());
  if (check->broken_at) {
    print(audit_chain_broken_report(*check->broken_at, check->fault));
    return 3;
  }
  print(audit_chain_intact_report(check->entries, check->root));
  return 0;
}

}  // namespace tessaline
