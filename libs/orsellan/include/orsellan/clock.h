// The one seam through which the engines read "now".
#pragma once

#include <cstdint>

namespace orsellan {

// Whole seconds since 1970-01-01T00:00:00Z.
using EpochSeconds = std::uint64_t;
// Milliseconds since then, for standard tokens, whose times carry them.
using EpochMilliseconds = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual EpochSeconds now() const = 0;
  // The same instant to the millisecond; a clock that keeps whole seconds
  // gives its second's start.
  virtual EpochMilliseconds now_milliseconds() const { return now() * 1000; }
};

// The system's UTC wall clock, truncated to whole seconds (or milliseconds);
// before 1970 gives 0.
class SystemClock final : public Clock {
 public:
  EpochSeconds now() const override;
  EpochMilliseconds now_milliseconds() const override;
};

// A clock that reads whatever it was set to; for tests and replays. Like the
// engines that read it, it has no locking: set() while another thread reads
// now() is a data race.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(EpochSeconds at) : at_(at) {}
  EpochSeconds now() const override { return at_; }
  void set(EpochSeconds at) { at_ = at; }

 private:
  EpochSeconds at_;
};

}  // namespace orsellan
