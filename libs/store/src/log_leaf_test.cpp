// The leaf of each kind of record, byte for byte as store/log_leaf.h lays it
// out: anyone holding a record rebuilds these bytes to check a proof of it.
#include "store/log_leaf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace store {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(LogLeaf, EachKindIsItsNameThenItsFieldsInTheDocumentedOrder) {
  struct Case {
    LoggedRecord record;
    std::string_view kind;
    std::string hex;  // the leaf, as the layout spells it: name, newline, fields
  };
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const Case cases[] = {
      {TokenRow{5, kMax, "ab", "\xc3\xa9", ""}, "token",
       "746f6b656e0a" "0000000000000005" "ffffffffffffffff" "000000026162" "00000002c3a9" "00000000"},
      {StandardTokenRow{1, 2, std::string("\x30\x00\xff", 3)}, "standard-token",
       "7374616e646172642d746f6b656e0a" "0000000000000001" "0000000000000002" "00000003" "3000ff"},
      {SealRow{"S", "d", "g", "O", 258}, "seal",
       "7365616c0a" "0000000153" "0000000164" "0000000167" "000000014f" "0000000000000102"},
      {ProposalRow{"P", "t", "", 1, 2, 3, true}, "proposal",
       "70726f706f73616c0a" "0000000150" "0000000174" "00000000" "0000000000000001" "0000000000000002"
       "0000000000000003"},
      {LoggedApproval{"P", ApprovalRow{"a", "g", 7}}, "approval",
       "617070726f76616c0a" "0000000150" "0000000161" "0000000167" "0000000000000007"},
      {LoggedExecution{"P1"}, "execution", "657865637574696f6e0a" "000000025031"},
      {LedgerRow{1, "E", "A", 2, 3, "p", "h"}, "ledger",
       "6c65646765720a" "0000000000000001" "0000000145" "0000000141" "0000000000000002" "0000000000000003"
       "0000000170" "0000000168"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind));
    EXPECT_EQ(leaf_bytes(c.record), from_hex(c.hex));
    EXPECT_EQ(kind_name(c.record), c.kind);
  }
}

// Whether a proposal was executed is a leaf of its own, not a field of the
// proposal's.
TEST(LogLeaf, AProposalsLeafIsTheSameExecutedOrNot) {
  EXPECT_EQ(leaf_bytes(ProposalRow{"P", "t", "d", 1, 2, 3, true}),
            leaf_bytes(ProposalRow{"P", "t", "d", 1, 2, 3, false}));
}

}  // namespace
}  // namespace store
