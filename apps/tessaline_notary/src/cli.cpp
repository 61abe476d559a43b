#include "cli.h"

#include <span>

#include "demo.h"
#include "mcp_bridge.h"
#include "output.h"
#include "platform.h"
#include "reports.h"
#include "settings.h"

namespace tessaline {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

int report_error(const orsellan::Error& error) {
  write_stderr("Error: " + error.message + "\n");
  return 1;
}

}  // namespace

orsellan::Result<void> dispatch(const CliCommand& command, orsellan::EvidenceSpine& spine) {
  using Done = orsellan::Result<void>;
  return std::visit(
      Overloaded{
          [&](const command::Status&) -> Done { return print_status_report(spine), Done{}; },
          [&](const command::Sign& c) -> Done { return print_sign_report(spine, c.document), Done{}; },
          [&](const command::Timestamp& c) -> Done {
            return print_timestamp_report(spine, c.payload), Done{};
          },
          [&](const command::Bundle& c) -> Done { return print_bundle_report(spine, c.payload), Done{}; },
          [&](const command::MultisigPropose& c) -> Done {
            return print_proposal_report(spine, c.id, c.title, c.amount, c.dest), Done{};
          },
          [&](const command::MultisigApprove& c) -> Done {
            return print_approval_report(spine, c.id, c.officer);
          },
          [&](const command::AuditLog& c) -> Done {
            return print_audit_report(spine, c.account, c.amount), Done{};
          },
          [&](const command::Demo&) -> Done { return run_demo(spine); },
          [&](const command::Mcp&) -> Done { return run_mcp_bridge(spine.notary, spine.tsa); },
      },
      command);
}

int run_cli(const std::vector<std::string>& args) {
  const std::string program =
      args.empty() || args[0].empty() ? kProgramName : cmdline::program_name_from_path(args[0]);
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  const cmdline::Outcome outcome = cmdline::parse(command_grammar(), program, rest);
  if (const auto* help = std::get_if<cmdline::Help>(&outcome)) {
    print(help->text);
    return 0;
  }
  if (const auto* usage = std::get_if<cmdline::UsageError>(&outcome)) {
    write_stderr(usage->text);
    return 2;
  }
  const Cli cli = to_cli(std::get<cmdline::Parsed>(outcome));
  const CliCommand command = cli.command.value_or(command::Demo{});

  const orsellan::Result<RootLabels> labels = load_root_labels();
  if (!labels) return report_error(labels.error());
  const orsellan::SystemClock clock;
  orsellan::EvidenceSpine spine(labels->notary, labels->tsa, clock);

  const orsellan::Result<void> done = dispatch(command, spine);
  if (!done) return report_error(done.error());
  return 0;
}

}  // namespace tessaline
