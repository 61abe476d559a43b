// Jaro similarity, which picks the names a usage error suggests.
#include "jaro.h"

#include <gtest/gtest.h>

namespace cmdline {
namespace {

TEST(Jaro, KnownValues) {
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.944, 0.001);
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.767, 0.001);
  EXPECT_EQ(jaro("", ""), 1.0);
  EXPECT_EQ(jaro("abc", ""), 0.0);
  EXPECT_GT(jaro("sigh", "sign"), 0.7);
}

}  // namespace
}  // namespace cmdline
