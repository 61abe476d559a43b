#include "fatal.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline {
namespace {

TEST(FatalDeathTest, FailedCheckNamesConditionAndPositionThenAborts) {
  const bool chain_intact = false;
  // The exact line rather than a digit class: Windows builds of GoogleTest
  // use its simple regular expressions, which have no brackets.
  const std::string expected =
      "assertion failed: chain_intact \\(at apps/tessaline_notary/src/fatal_test.cpp:" + std::to_string(__LINE__ + 1) + "\\)";
  EXPECT_DEATH(TESSALINE_CHECK(chain_intact), expected);
}

}  // namespace
}  // namespace tessaline
