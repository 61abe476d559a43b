// The refusals of records dated before the newest kept one.
#include "actions/time_order.h"

#include <limits>
#include <string>

namespace tessaline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string behind(std::uint64_t seconds, const char* what, const char* key, std::uint64_t value) {
  return "the clock is " + std::to_string(seconds) + " s behind the newest " + what + " (" + key + " " +
         std::to_string(value) + ")";
}

}  // namespace

// The test comes before the multiplication, which would wrap: 18446744073709551 seconds still fit,
// one more gives kMax.
std::uint64_t milliseconds(orsellan::EpochSeconds seconds) { return seconds <= kMax / 1000 ? seconds * 1000 : kMax; }

std::optional<std::uint64_t> seconds_behind(std::uint64_t newest_ms, std::uint64_t now_ms, bool whole_seconds) {
  const bool is_behind = whole_seconds ? now_ms / 1000 < newest_ms / 1000 : now_ms < newest_ms;
  if (!is_behind) return std::nullopt;
  // Cannot wrap, because an earlier second also means fewer milliseconds, so now_ms is below
  // newest_ms in both modes.
  const std::uint64_t gap = newest_ms - now_ms;
  // Adding 999 before dividing could overflow near kMax, so the remainder is tested instead: a gap
  // of 1000 ms gives 1, and 1001 gives 2.
  return gap / 1000 + (gap % 1000 != 0 ? 1 : 0);
}

orsellan::Result<void> clock_not_behind(std::optional<store::NewestToken> newest, std::uint64_t now_ms,
                                        bool whole_seconds) {
  if (!newest) return {};
  if (const auto seconds = seconds_behind(newest->time_ms, now_ms, whole_seconds)) {
    return orsellan::fail(behind(*seconds, "token", "serial", newest->serial));
  }
  return {};
}

orsellan::Result<void> entry_clock_not_behind(const std::optional<store::LedgerRow>& tip,
                                              orsellan::EpochSeconds timestamp) {
  if (!tip) return {};
  // Both times are whole seconds, so comparing by the second loses nothing, and an entry in the
  // tip's own second is accepted.
  if (const auto seconds = seconds_behind(milliseconds(tip->timestamp), milliseconds(timestamp), true)) {
    return orsellan::fail(behind(*seconds, "entry", "sequence", tip->sequence));
  }
  return {};
}

}  // namespace tessaline
