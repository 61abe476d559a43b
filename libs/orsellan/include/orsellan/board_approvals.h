// M-of-N approval of board proposals: five named directors, three approvals
// execute a proposal. An approval is recorded with SHA-256 of the proposal id,
// the officer's name and the amount (8 bytes little-endian); no key is
// involved, an officer is identified by name alone.
//
// A BoardApprovals is a single-threaded object: it has no internal
// locking, so one thread at a time may use it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orsellan/digest.h"
#include "orsellan/error.h"

namespace orsellan {

struct Approval {
  std::string officer;
  HexDigest approval_digest;
};

struct Proposal {
  std::string id;
  std::string title;
  std::string destination;
  std::uint64_t amount = 0;
  std::vector<Approval> approvals;  // in the order received
  std::uint64_t required_approvals = 0;
  std::uint64_t total_signers = 0;
  bool executed = false;
};

HexDigest approval_digest(std::string_view id, std::string_view officer, std::uint64_t amount);

// The director registry, in order: the only names that may approve, compared
// byte for byte.
const std::vector<std::string>& director_registry();

// The registry as a sentence's list: "Director_A, ..., Director_D and Director_E".
std::string director_list();

class BoardApprovals {
 public:
  BoardApprovals();

  // Creates a proposal, replacing any with the same id whole. Cannot fail.
  Proposal propose(std::string_view id, std::string_view title, std::uint64_t amount,
                   std::string_view destination);

  // Records one approval; true when the proposal now has its quorum. Errors,
  // checked in this order: "Proposal not found: {id}", "Unauthorized signer:
  // {officer} not in director registry; the directors are " and
  // director_list(), "Signer {officer} has already approved this proposal". A
  // failed approval changes nothing.
  Result<bool> approve(std::string_view id, std::string_view officer);

  const std::vector<std::string>& directors() const { return directors_; }
  std::uint64_t threshold() const { return threshold_; }
  // The proposal with this id, or null. The pointer is owned by this object
  // and stays valid until the next propose(), approve() or restore().
  const Proposal* find(std::string_view id) const;
  // Puts back a proposal kept elsewhere (a store), approvals and all,
  // replacing any with the same id.
  void restore(Proposal proposal);

 private:
  std::vector<std::string> directors_;
  std::uint64_t threshold_;
  std::map<std::string, Proposal, std::less<>> proposals_;
};

}  // namespace orsellan
