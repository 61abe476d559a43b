// One progress line for long work, on standard error, redrawn in place: what
// is done, the percentage where the total is known, and the rate. It is drawn
// only when standard error is a terminal (never into pipes, files, logs or
// the bridge's host), only when the caller did not ask for quiet, and only
// once the work has grown past a threshold, so short work shows nothing. The
// line is cleared when the work ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

class Progress {
 public:
  enum class Unit { Bytes, Entries };

  // `what` heads the line ("Sealing", "Checking"). Nothing is drawn before
  // `threshold` units are done, nor at all unless `wanted`.
  Progress(std::string_view what, Unit unit, std::optional<std::uint64_t> total, std::uint64_t threshold, bool wanted);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(std::uint64_t amount);

  // The line for a state of the work; for tests.
  static std::string line(std::string_view what, Unit unit, std::uint64_t done, std::optional<std::uint64_t> total,
                          double seconds);

 private:
  using Clock = std::chrono::steady_clock;

  std::string what_;
  Unit unit_;
  std::optional<std::uint64_t> total_;
  std::uint64_t threshold_;
  bool wanted_;
  std::uint64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_at_{};
  std::size_t drawn_width_ = 0;
};

// Whether progress may be drawn at all: standard error is a terminal and the
// user did not ask for quiet.
bool progress_wanted(bool quiet);

}  // namespace tessaline
