/*
 * Counts work done and redraws one status line on standard error from within the calls that report
 * it; there is no timer or thread. Each redraw goes through line(), which formats its figures with
 * amount(). The width last drawn links the calls: zero means nothing is on screen yet, and
 * otherwise it tells how much to pad or blank.
 */
#include "platform/progress.h"

#include <cstdio>

#include "platform/platform.h"

namespace tessaline {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string amount(Progress::Unit unit, double value) {
  char text[48];
  if (unit == Progress::Unit::Entries) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  // Stops at the last unit, so 2048 TiB stays "2048.0 TiB".
  while (value >= 1024 && u + 1 < std::size(kUnits)) {
    value /= 1024;
    ++u;
  }
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[u]);
  return text;
}

}  // namespace

Progress::Progress(std::string_view what, Unit unit, std::optional<std::uint64_t> total, std::uint64_t threshold,
                   bool wanted)
    : what_(what), unit_(unit), total_(total), threshold_(threshold), wanted_(wanted) {}

Progress::~Progress() {
  // The first return goes back over the line, the spaces blank it, and the second leaves the
  // cursor at the start for whatever is written next.
  if (drawn_width_ > 0) write_stderr("\r" + std::string(drawn_width_, ' ') + "\r");
}

void Progress::advance(std::uint64_t amount_done) {
  done_ += amount_done;
  if (!wanted_ || done_ < threshold_) return;
  const Clock::time_point now = Clock::now();
  // The first draw is not held back. An amount that arrives too soon after a draw is already
  // counted and shows with a later one.
  if (drawn_width_ > 0 && now - drawn_at_ < kRedrawEvery) return;
  drawn_at_ = now;
  const std::string text = line(what_, unit_, done_, total_, std::chrono::duration<double>(now - start_).count());
  // Padded over the longer line it replaces.
  const std::size_t width = std::max(text.size(), drawn_width_);
  write_stderr("\r" + text + std::string(width - text.size(), ' '));
  drawn_width_ = width;
}

std::string Progress::line(std::string_view what, Unit unit, std::uint64_t done, std::optional<std::uint64_t> total,
                           double seconds) {
  std::string text = std::string(what) + ": " + amount(unit, static_cast<double>(done));
  if (total) text += " of " + amount(unit, static_cast<double>(*total));
  if (unit == Unit::Entries) text += " entries";
  // Integer division rounds down, and a total of 0 gets no percentage, which avoids dividing by
  // zero.
  if (total && *total > 0) text += " (" + std::to_string(done * 100 / *total) + "%)";
  if (seconds > 0) text += ", " + amount(unit, static_cast<double>(done) / seconds) + (unit == Unit::Entries ? " entries/s" : "/s");
  return text;
}

bool progress_wanted(bool quiet) { return !quiet && stderr_is_terminal(); }

}  // namespace tessaline
