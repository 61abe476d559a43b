// Fatal ends: a failed check and an uncaught exception stop the process with their text.
#include "platform/fatal.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace tessaline {
namespace {

TEST(FatalDeathTest, FailedCheckNamesConditionAndPositionThenAborts) {
  const bool chain_intact = false;
  // The exact line rather than a digit class: Windows builds of GoogleTest
  // use its simple regular expressions, which have no brackets.
  const std::string expected =
      "assertion failed: chain_intact \\(at apps/tessaline_notary/src/platform/fatal_test.cpp:" + std::to_string(__LINE__ + 1) + "\\)";
  EXPECT_DEATH(TESSALINE_CHECK(chain_intact), expected);
}

// What the runtime does with an exception nothing catches.
template <class Exception>
void leave_uncaught(Exception e) {
  try {
    throw e;
  } catch (...) {
    std::terminate();
  }
}

TEST(FatalDeathTest, UncaughtExceptionsStopWithTheirText) {
  stop_on_uncaught_exceptions();
  EXPECT_DEATH(leave_uncaught(std::bad_alloc()), "Error: out of memory");
  EXPECT_DEATH(leave_uncaught(std::overflow_error("timestamp authority: serial numbers exhausted")),
               "Error: timestamp authority: serial numbers exhausted");
}

}  // namespace
}  // namespace tessaline
