// Records dated before the newest kept one: when they are behind, by how
// many seconds, and the refusal's words.
#include "actions/time_order.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(TimeOrder, SecondsBehindAreRoundedUpAndSecondsCompareByTheSecond) {
  struct Case {
    std::uint64_t newest_ms, now_ms;
    bool whole_seconds;
    std::optional<std::uint64_t> behind;
  };
  // Equal and later times come first, then gaps on either side of a full second: 1000 ms counts as
  // 1 and 1001 ms as 2. The kMax row has a remainder of 615 ms, hence the added second, and would
  // show an overflow in the rounding. The last two rows differ only in the flag: 1 ms is behind by
  // itself, but not within the same second.
  const Case cases[] = {
      {5000, 5000, false, std::nullopt},
      {5000, 5001, false, std::nullopt},
      {5000, 4999, false, 1},
      {5000, 4000, false, 1},
      {5000, 3999, false, 2},
      {5500, 4000, false, 2},
      // A time of whole seconds made in the second of a newer one is not behind it.
      {5500, 5000, true, std::nullopt},
      {5999, 5000, true, std::nullopt},
      {5500, 5000, false, 1},
      {6000, 5000, true, 1},
      {6001, 5000, true, 2},
      {kMax, 0, false, kMax / 1000 + 1},
      {1, 0, false, 1},
      {1, 0, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // The inputs are printed on failure because the loop runs the rows from one line.
    EXPECT_EQ(seconds_behind(c.newest_ms, c.now_ms, c.whole_seconds), c.behind)
        << c.newest_ms << " " << c.now_ms << " " << c.whole_seconds;
  }
}

TEST(TimeOrder, RefusalsNameTheNewestRecord) {
  EXPECT_TRUE(clock_not_behind(std::nullopt, 0, false));
  // The same instant as the newest token is accepted.
  EXPECT_TRUE(clock_not_behind(store::NewestToken{100002, 1767225600000}, 1767225600000, true));
  // The gap is 60500 ms, which rounds up to the 61 s in the message.
  const auto refused = clock_not_behind(store::NewestToken{100002, 1767225660500}, 1767225600000, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the clock is 61 s behind the newest token (serial 100002)");

  EXPECT_TRUE(entry_clock_not_behind(std::nullopt, 0));
  const store::LedgerRow tip{7, "NEFT_TRANSFER", "ACC", 1, 1767225600, "p", "h"};
  EXPECT_TRUE(entry_clock_not_behind(tip, 1767225600));
  // One hour before the tip, a whole number of seconds, so nothing is rounded.
  const auto entry_refused = entry_clock_not_behind(tip, 1767225600 - 3600);
  ASSERT_FALSE(entry_refused);
  EXPECT_EQ(entry_refused.error().message, "the clock is 3600 s behind the newest entry (sequence 7)");
}

TEST(TimeOrder, SecondsBeyondMillisecondsAreTheLatestTime) {
  EXPECT_EQ(milliseconds(1767225600), 1767225600000u);
  // The last value that can be multiplied; the next line goes one second beyond it.
  EXPECT_EQ(milliseconds(kMax / 1000), kMax / 1000 * 1000);
  EXPECT_EQ(milliseconds(kMax / 1000 + 1), kMax);
}

}  // namespace
}  // namespace tessaline
