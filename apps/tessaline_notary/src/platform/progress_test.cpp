// The progress line's text: done, total, percentage and rate.
#include "platform/progress.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Progress, LineShowsDoneTotalPercentageAndRate) {
  using Unit = Progress::Unit;
  // 3 << 29 bytes is 1.5 GiB, and 1.5 of 4 is 37.5 percent, cut to 37. The 4 is widened to 64 bits
  // before the shift because 4 GiB does not fit in 32. With total and time both zero, percentage
  // and rate are left out.
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {Progress::line("Sealing", Unit::Bytes, 3u << 29, std::uint64_t{4} << 30, 1.0),
       "Sealing: 1.5 GiB of 4.0 GiB (37%), 1.5 GiB/s"},
      {Progress::line("Sealing", Unit::Bytes, 300u << 20, std::nullopt, 2.0), "Sealing: 300.0 MiB, 150.0 MiB/s"},
      {Progress::line("Checking", Unit::Entries, 25000, 100000, 0.5),
       "Checking: 25000 of 100000 entries (25%), 50000 entries/s"},
      {Progress::line("Checking", Unit::Entries, 0, 0, 0.0), "Checking: 0 of 0 entries"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

}  // namespace
}  // namespace tessaline
