#include "orsellan/board_approvals.h"

#include <algorithm>

#include "orsellan/byte_order.h"

namespace orsellan {

HexDigest approval_digest(std::string_view id, std::string_view officer, std::uint64_t amount) {
  std::string message;
  message.append(id);
  message.append(officer);
  append_u64_le(message, amount);
  return sha256_hex(message);
}

BoardApprovals::BoardApprovals()
    : directors_{"Director_A", "Director_B", "Director_C", "Director_D", "Director_E"},
      threshold_(3) {}

Proposal BoardApprovals::propose(std::string_view id, std::string_view title,
                                     std::uint64_t amount, std::string_view destination) {
  Proposal proposal;
  proposal.id = std::string(id);
  proposal.title = std::string(title);
  proposal.destination = std::string(destination);
  proposal.amount = amount;
  proposal.required_approvals = threshold_;
  proposal.total_signers = directors_.size();
  proposals_.insert_or_assign(proposal.id, proposal);
  return proposal;
}

Result<bool> BoardApprovals::approve(std::string_view id, std::string_view officer) {
  const auto found = proposals_.find(id);
  if (found == proposals_.end()) return fail("Proposal not found: " + std::string(id));
  if (std::find(directors_.begin(), directors_.end(), officer) == directors_.end()) {
    return fail("Unauthorized signer: " + std::string(officer) + " not in director registry");
  }
  Proposal& proposal = found->second;
  for (const Approval& approval : proposal.approvals) {
    if (approval.officer == officer) {
      return fail("Signer " + std::string(officer) + " has already approved this proposal");
    }
  }
  proposal.approvals.push_back(
      Approval{std::string(officer), approval_digest(proposal.id, officer, proposal.amount)});
  if (proposal.approvals.size() >= proposal.required_approvals) {
    proposal.executed = true;
    return true;
  }
  return false;
}

const Proposal* BoardApprovals::find(std::string_view id) const {
  const auto found = proposals_.find(id);
  return found == proposals_.end() ? nullptr : &found->second;
}

void BoardApprovals::restore(Proposal proposal) {
  std::string id = proposal.id;
  proposals_.insert_or_assign(std::move(id), std::move(proposal));
}

}  // namespace orsellan
