// The board's commands: multisig-propose creates a proposal that three of the
// five directors must approve; multisig-approve records one approval;
// multisig-status shows where a proposal stands.
#pragma once

#include <cstdint>
#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

struct ProposeRequest {
  std::string id;
  std::string title;
  std::uint64_t amount = 0;
  std::string dest;
  bool operator==(const ProposeRequest&) const = default;
};

struct ApproveRequest {
  std::string id;
  std::string officer;
  bool operator==(const ApproveRequest&) const = default;
};

struct StatusRequest {
  std::string id;
  bool operator==(const StatusRequest&) const = default;
};

ProposeRequest read_propose_request(const cmdline::Parsed& parsed);
ApproveRequest read_approve_request(const cmdline::Parsed& parsed);
StatusRequest read_status_request(const cmdline::Parsed& parsed);

orsellan::Result<int> run_propose(const ProposeRequest& request, RunContext& context);
// Fails with the engine's error ("Proposal not found: <id>", ...).
orsellan::Result<int> run_approve(const ApproveRequest& request, RunContext& context);
// The proposal, who approved it and when, and whether it has executed.
orsellan::Result<int> run_proposal_status(const StatusRequest& request, RunContext& context);

}  // namespace tessaline
