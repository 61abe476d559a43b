/*
 * Keeps board proposals by id and counts directors' approvals until enough are in. propose and
 * restore store a whole proposal under its id, replacing one already there; approve adds to the
 * stored entry and marks it executed, and find points at that same entry. An approval carries a
 * digest that ties officer and amount to the proposal id.
 */
#include "orsellan/board_approvals.h"

#include <algorithm>

#include "orsellan/byte_order.h"

namespace orsellan {

// The layout is id, officer, then the amount as eight bytes, lowest first; with another order or
// width, digests already stored would no longer match a recomputation.
HexDigest approval_digest(std::string_view id, std::string_view officer, std::uint64_t amount) {
  std::string message;
  message.append(id);
  message.append(officer);
  append_u64_le(message, amount);
  return sha256_hex(message);
}

const std::vector<std::string>& director_registry() {
  static const std::vector<std::string> directors{"Director_A", "Director_B", "Director_C", "Director_D",
                                                  "Director_E"};
  return directors;
}

std::string director_list() {
  const std::vector<std::string>& directors = director_registry();
  std::string list;
  for (std::size_t i = 0; i < directors.size(); ++i) {
    // With five names, i = 1 to 3 put a comma in front and i = 4 puts " and ".
    if (i > 0) list += i + 1 == directors.size() ? " and " : ", ";
    list += directors[i];
  }
  return list;
}

BoardApprovals::BoardApprovals() : directors_(director_registry()), threshold_(3) {}

Proposal BoardApprovals::propose(std::string_view id, std::string_view title,
                                     std::uint64_t amount, std::string_view destination) {
  Proposal proposal;
  proposal.id = std::string(id);
  proposal.title = std::string(title);
  proposal.destination = std::string(destination);
  proposal.amount = amount;
  // approve reads this copy of the threshold, so a restored proposal keeps the count it came with.
  proposal.required_approvals = threshold_;
  proposal.total_signers = directors_.size();
  proposals_.insert_or_assign(proposal.id, proposal);
  return proposal;
}

// Checks run in a fixed order: unknown id, unlisted officer, repeated officer. Each failure
// returns before anything is stored.
Result<bool> BoardApprovals::approve(std::string_view id, std::string_view officer) {
  const auto found = proposals_.find(id);
  if (found == proposals_.end()) return fail("Proposal not found: " + std::string(id));
  if (std::find(directors_.begin(), directors_.end(), officer) == directors_.end()) {
    // Whoever mistyped a name learns the right ones.
    return fail("Unauthorized signer: " + std::string(officer) + " not in director registry; the directors are " +
                director_list());
  }
  Proposal& proposal = found->second;
  for (const Approval& approval : proposal.approvals) {
    if (approval.officer == officer) {
      return fail("Signer " + std::string(officer) + " has already approved this proposal");
    }
  }
  proposal.approvals.push_back(
      Approval{std::string(officer), approval_digest(proposal.id, officer, proposal.amount)});
  // With three required, the third approval answers true, and so do the fourth and fifth.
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
  // The key is copied out first because the proposal, its id included, is moved from in the next
  // call.
  std::string id = proposal.id;
  proposals_.insert_or_assign(std::move(id), std::move(proposal));
}

}  // namespace orsellan
