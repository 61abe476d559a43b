/*
 * Appends transfers to the audit ledger, shows its newest root and checks the whole chain.
 * Verification settles its options and loads the checkpoint and key files first, then walks the
 * chain, then audits the log if there is a store, and prints one joined report at the end. An
 * operation that fails comes back as an error without that report, while a check that completes
 * and finds damage prints it and returns status 3.
 */
#include "commands/ledger_commands.h"

#include "actions/actions.h"
#include "actions/log_actions.h"
#include "attest/base64.h"
#include "inputs/log_keys.h"
#include "platform/small_file.h"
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

AuditVerifyRequest read_audit_verify_request(const cmdline::Parsed& p) {
  const auto optional_text = [&](std::string_view name) {
    return p.has(name) ? std::optional<std::string>(p.text(name)) : std::nullopt;
  };
  return AuditVerifyRequest{p.has("quiet"), optional_text("since"), optional_text("log-key")};
}

orsellan::Result<int> run_audit_verify(const AuditVerifyRequest& request, RunContext& context) {
  if (request.since && !context.store) {
    return orsellan::fail("--since checks a store's log: give --store (or TESSALINE_NOTARY_STORE)");
  }
  // With the check after it, this lets since and log_key through only as a pair, so the audit
  // below is never handed an old checkpoint without a verifier.
  if (request.log_key && !request.since) {
    return orsellan::fail("--log-key checks the signature of the checkpoint --since names: give --since");
  }
  // An old checkpoint proves anything only with its signature checked.
  if (request.since && !request.log_key) {
    return orsellan::fail("--since needs the log's verifier key, to check the old checkpoint's signature: give "
                          "--log-key");
  }
  std::optional<std::string> old_checkpoint;
  if (request.since) {
    // The limit is 1 << 20 = 1048576 bytes. Reading comes before the chain walk, so a wrong path
    // fails before a long ledger is gone through.
    auto file = read_small_file(*request.since, std::size_t{1} << 20);
    if (!file) return orsellan::fail("cannot read checkpoint '" + *request.since + "': " + file.error());
    if (file->too_large) return orsellan::fail("checkpoint '" + *request.since + "' is larger than 1 MiB");
    old_checkpoint = std::move(file->bytes);
  }
  std::optional<attest::NoteVerifier> verifier;
  if (request.log_key) {
    auto loaded = load_log_verifier(*request.log_key);
    if (!loaded) return std::unexpected(loaded.error());
    verifier.emplace(std::move(*loaded));
  }
  const auto check = check_audit_chain(context, request.quiet);
  if (!check) return std::unexpected(check.error());
  std::string report;
  int status = 0;
  // A break is a finding, not an error: the run still goes on to the log, and a status of 3 is not
  // set back to 0 by later checks that pass.
  if (check->broken_at) {
    report = audit_chain_broken_report(*check->broken_at, check->fault);
    status = 3;
  } else {
    report = audit_chain_intact_report(check->entries, check->root);
  }
  if (context.store) {
    // Without since, old_checkpoint is empty and the verifier pointer is null; otherwise the
    // pointer refers to the local optional, which outlives the call.
    const auto audit = audit_log(*context.store, old_checkpoint, verifier ? &*verifier : nullptr);
    if (!audit) return std::unexpected(audit.error());
    // A log that is not kept is only reported; the status stays as the chain walk left it.
    if (!audit->kept) {
      report += log_not_kept_report();
    } else if (audit->check.broken) {
      report += log_broken_report(audit->check.broken->leaf, audit->check.broken->what);
      status = 3;
    } else {
      const auto& root = audit->check.root;
      report += log_intact_report(audit->check.size,
                                  attest::base64_encode(std::string_view(reinterpret_cast<const char*>(root.data()),
                                                                         root.size())));
    }
    // Judged apart from the tree check above: a tree that is intact in itself still gives status 3
    // when it departs from the older checkpoint.
    if (audit->old_size) {
      if (audit->since_fault) {
        report += log_departs_report(*audit->old_size, *audit->since_fault);
        status = 3;
      } else {
        report += log_extends_report(*audit->old_size);
      }
    }
  }
  print(report);
  return status;
}

}  // namespace tessaline
