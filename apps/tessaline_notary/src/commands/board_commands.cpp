/*
 * Carries the board commands from parsed options to printed report: a read function copies the
 * options into a plain request, and the matching run function hands it to an action, then prints
 * the result and returns status 0. An action's error is returned unchanged, and nothing is
 * printed.
 */
#include "commands/board_commands.h"

#include "actions/actions.h"
#include "platform/output.h"
#include "records/reports.h"

namespace tessaline {

ProposeRequest read_propose_request(const cmdline::Parsed& p) {
  return ProposeRequest{p.text("id"), p.text("title"), p.number("amount"), p.text("dest")};
}

ApproveRequest read_approve_request(const cmdline::Parsed& p) {
  return ApproveRequest{p.text("id"), p.text("officer")};
}

StatusRequest read_status_request(const cmdline::Parsed& p) { return StatusRequest{p.text("id")}; }

orsellan::Result<int> run_propose(const ProposeRequest& r, RunContext& context) {
  const auto proposal = make_proposal(context, r.id, r.title, r.amount, r.dest);
  if (!proposal) return std::unexpected(proposal.error());
  print(proposal_report(*proposal));
  return 0;
}

orsellan::Result<int> run_approve(const ApproveRequest& r, RunContext& context) {
  // Two answers in one value: an error means the approval failed, while false is a success that
  // has not yet executed the proposal.
  const orsellan::Result<bool> executed = approve_proposal(context, r.id, r.officer);
  if (!executed) return std::unexpected(executed.error());
  print(approval_report(r.officer, *executed));
  return 0;
}

orsellan::Result<int> run_proposal_status(const StatusRequest& r, RunContext& context) {
  const auto status = proposal_status(context, r.id);
  if (!status) return std::unexpected(status.error());
  print(proposal_status_report(status->proposal, status->approved_at));
  return 0;
}

}  // namespace tessaline
