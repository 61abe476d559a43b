/*
 * Runs the program from its arguments to its exit code. run_cli() parses the arguments, loads the
 * root labels, builds the engines and hands the command to dispatch(), which picks the matching
 * handler and returns its status or an error. The exit code is 0 for help, 2 for a usage error and
 * 1 for an error reported on standard error; otherwise it is the handler's own.
 */
#include "cli.h"

#include <span>

#include "demo.h"
#include "mcp_bridge.h"
#include "output.h"
#include "platform.h"
#include "handlers.h"
#include "reports.h"
#include "settings.h"

namespace tessaline {
namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses from by type. A
// command type that no lambda accepts fails to compile, so a new command needs its own entry in
// dispatch().
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

int report_error(const orsellan::Error& error) {
  write_stderr("Error: " + error.message + "\n");
  return 1;
}

}  // namespace

orsellan::Result<int> dispatch(const CliCommand& command, orsellan::EvidenceSpine& spine, KeyOrigins keys) {
  using Status = orsellan::Result<int>;
  // Adapts operations that return no value: success becomes exit code 0 and an error passes
  // through.
  const auto done = [](orsellan::Result<void> r) -> Status {
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  return std::visit(
      Overloaded{
          [&](const command::Status&) -> Status {
            print(status_report(spine.notary.public_key_hex(), spine.audit_streamer.audit_root()));
            return 0;
          },
          [&](const command::Sign& c) { return handle(c, spine); },
          [&](const command::Timestamp& c) { return handle(c, spine); },
          [&](const command::Bundle& c) { return handle(c, spine); },
          [&](const command::MultisigPropose& c) -> Status {
            print(proposal_report(spine.governance.propose(c.id, c.title, c.amount, c.dest)));
            return 0;
          },
          [&](const command::MultisigApprove& c) -> Status {
            const orsellan::Result<bool> executed = spine.governance.approve(c.id, c.officer);
            // Only an error fails the command; an approval that did not yet execute the proposal
            // holds false, is reported and still exits with 0.
            if (!executed) return std::unexpected(executed.error());
            print(approval_report(c.officer, *executed));
            return 0;
          },
          [&](const command::AuditLog& c) -> Status {
            print(audit_report(
                spine.audit_streamer.append_event(orsellan::AuditEvent::RtgsTransfer, c.account, c.amount)));
            return 0;
          },
          [&](const command::Demo&) { return done(run_demo(spine)); },
          [&](const command::Mcp&) { return done(run_mcp_bridge(spine.notary, spine.tsa)); },
          [&](const command::Verify& c) { return handle(c, spine, keys); },
      },
      command);
}

int run_cli(const std::vector<std::string>& args) {
  const std::string program =
      args.empty() || args[0].empty() ? kProgramName : cmdline::program_name_from_path(args[0]);
  // The first argument is the program's name and is left out. The empty case is handled apart
  // because subspan(1) of an empty span is undefined.
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  const cmdline::Outcome outcome = cmdline::parse(command_grammar(), program, rest);
  // Help and usage errors return before the root labels are loaded, so they work even when loading
  // would fail.
  if (const auto* help = std::get_if<cmdline::Help>(&outcome)) {
    print(help->text);
    return 0;
  }
  if (const auto* usage = std::get_if<cmdline::UsageError>(&outcome)) {
    write_stderr(usage->text);
    return 2;
  }
  // std::get cannot throw here as long as Help and UsageError are the only other outcomes, both
  // having returned above.
  const Cli cli = to_cli(std::get<cmdline::Parsed>(outcome));
  // Without a command the demo runs.
  const CliCommand command = cli.command.value_or(command::Demo{});

  const orsellan::Result<RootLabels> labels = load_root_labels();
  if (!labels) return report_error(labels.error());
  // Declared before the spine that is given it, so it is destroyed after the spine.
  const orsellan::SystemClock clock;
  orsellan::EvidenceSpine spine(labels->notary, labels->tsa, clock);

  const KeyOrigins keys{labels->notary_is_development_default, labels->tsa_is_development_default};
  const orsellan::Result<int> status = dispatch(command, spine, keys);
  if (!status) return report_error(status.error());
  return *status;
}

}  // namespace tessaline
