#include "fatal.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(FatalDeathTest, FailedCheckNamesConditionAndPositionThenAborts) {
  const bool chain_intact = false;
  EXPECT_DEATH(TESSALINE_CHECK(chain_intact),
               "assertion failed: chain_intact \\(at apps/tessaline_notary/src/fatal_test.cpp:[0-9]+\\)");
}

}  // namespace
}  // namespace tessaline
