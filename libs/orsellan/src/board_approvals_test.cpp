// The board approvals' tests: the approval digest, approvals in order with their errors, restored proposals.
#include "orsellan/board_approvals.h"

#include <gtest/gtest.h>

#include <variant>

namespace orsellan {
namespace {

// Pins the byte layout: 15 bytes of id, 10 of officer and 8 of amount make a 33-byte message.
// 500000000 is 0x1DCD6500, so the amount goes in as 00 65 CD 1D and four zero bytes.
TEST(BoardApprovals, ApprovalDigestWorkedExample) {
  EXPECT_EQ(approval_digest("PROP_INFRA_50CR", "Director_A", 500000000),
            "998a2618759349ccb8dd785951c9eeb6262ca34e89e061d4b256515dd2e1231c");
}

// Empty texts and a zero amount are accepted; the three and the five come from the constructor's
// threshold and the director registry.
TEST(BoardApprovals, ProposeCarriesThresholdAndRegistrySize) {
  BoardApprovals g;
  const Proposal p = g.propose("", "", 0, "");
  EXPECT_EQ(p.required_approvals, 3u);
  EXPECT_EQ(p.total_signers, 5u);
  EXPECT_FALSE(p.executed);
  EXPECT_TRUE(p.approvals.empty());
}

// How an unauthorized signer's error ends: the names that may approve.
#define kDirectors "; the directors are Director_A, Director_B, Director_C, Director_D and Director_E"

// Each step: officer, then either the boolean answer or the exact error text.
struct Step {
  const char* id;
  const char* officer;
  std::variant<bool, const char*> outcome;
};

// The steps share one proposal, so their order matters: an outcome depends on the approvals
// recorded by the steps before it. The unknown proposal is tried with an unknown officer to show
// that the id is checked first.
TEST(BoardApprovals, ApprovalSequenceAndErrorOrder) {
  BoardApprovals g;
  g.propose("P1", "T", 7, "D");
  const Step steps[] = {
      {"P1", "Director_A", false},
      {"P1", "Director_A", "Signer Director_A has already approved this proposal"},
      {"P1", "director_a", "Unauthorized signer: director_a not in director registry" kDirectors},
      {"P1", "Director_F", "Unauthorized signer: Director_F not in director registry" kDirectors},
      {"P1", "", "Unauthorized signer:  not in director registry" kDirectors},
      {"PROP_UNKNOWN", "Nobody", "Proposal not found: PROP_UNKNOWN"},
      {"P1", "Director_B", false},
      {"P1", "Director_C", true},
      {"P1", "Director_C", "Signer Director_C has already approved this proposal"},
      {"P1", "Director_D", true},  // executed proposals still record approvals
      {"P1", "Director_E", true},
  };
  for (const Step& s : steps) {
    const Result<bool> r = g.approve(s.id, s.officer);
    if (std::holds_alternative<bool>(s.outcome)) {
      // An unexpected error stops the test here, before the result is dereferenced.
      ASSERT_TRUE(r.has_value()) << s.officer << ": " << r.error().message;
      EXPECT_EQ(*r, std::get<bool>(s.outcome)) << s.officer;
    } else {
      ASSERT_FALSE(r.has_value()) << s.officer;
      EXPECT_EQ(r.error().message, std::get<const char*>(s.outcome));
    }
  }
  const Proposal* p = g.find("P1");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->executed);
  // Twelve steps ran, and the five that succeeded each left one approval.
  ASSERT_EQ(p->approvals.size(), 5u);  // failed approvals were not counted
  EXPECT_EQ(p->approvals[0].officer, "Director_A");
  EXPECT_EQ(p->approvals[2].officer, "Director_C");
  // The digest is rebuilt from the proposed id and amount, which shows that approve takes both
  // from the stored proposal.
  EXPECT_EQ(p->approvals[0].approval_digest, approval_digest("P1", "Director_A", 7));
}

// Proposing under a known id drops its approvals and its executed mark along with the old title,
// amount and destination.
TEST(BoardApprovals, ProposingAgainReplacesWhole) {
  BoardApprovals g;
  g.propose("P", "T", 1, "D");
  // A Result tests true when it holds an answer, so the first two approvals pass although their
  // answer is false.
  for (const char* o : {"Director_A", "Director_B", "Director_C"}) ASSERT_TRUE(g.approve("P", o));
  const Proposal fresh = g.propose("P", "T2", 2, "D2");
  EXPECT_FALSE(fresh.executed);
  EXPECT_TRUE(fresh.approvals.empty());
  // Director_A may sign again and counts as the first of three, so nothing survived from the
  // executed proposal.
  EXPECT_EQ(g.approve("P", "Director_A").value(), false);
}

// Two approvals are made in one object and the third in another, so the count can reach three only
// if restore carries the earlier ones over.
TEST(BoardApprovals, RestoredProposalTakesUpWhereItWas) {
  BoardApprovals kept;
  kept.propose("P1", "T", 5, "D");
  ASSERT_TRUE(kept.approve("P1", "Director_A").has_value());
  ASSERT_TRUE(kept.approve("P1", "Director_B").has_value());

  BoardApprovals later;
  later.restore(*kept.find("P1"));
  // The repeat is refused from the restored approvals alone, since this object never saw
  // Director_B sign.
  EXPECT_EQ(later.approve("P1", "Director_B").error().message, "Signer Director_B has already approved this proposal");
  const Result<bool> third = later.approve("P1", "Director_C");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(*third);
  // The amount of 5 must have come across as well, because the new approval's digest is computed
  // from it.
  EXPECT_EQ(later.find("P1")->approvals.back().approval_digest, approval_digest("P1", "Director_C", 5));
}
}  // namespace
}  // namespace orsellan
