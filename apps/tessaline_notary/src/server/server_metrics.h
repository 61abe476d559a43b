// The time-stamp server's counts, told from any thread as things happen, and
// shown as Prometheus' text format for GET /metrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline::server {

class ServerMetrics {
 public:
  // An answer written, with its HTTP status and how long the request took.
  void answered(int status, std::chrono::microseconds took);
  // A token granted, or a request refused with this failure ("badAlg", ...).
  void granted();
  void refused(const std::string& failure);
  // A batch committed to the store: how long the commit took.
  void committed(std::chrono::microseconds took);
  void connections(int delta);
  // The newest clock check: trusted or not, and the offset when one was read.
  void clock(bool trusted, std::optional<std::int64_t> offset_ms);

  // Every metric, with its HELP and TYPE lines.
  std::string text() const;

  // Upper bounds of the histograms' buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,     2.5};

 private:
  struct Histogram {
    std::array<std::uint64_t, kBuckets.size()> counts{};  // per bucket, not cumulative
    std::uint64_t total = 0;
    double sum = 0;
    void add(std::chrono::microseconds took);
  };

  mutable std::mutex mutex_;
  std::map<int, std::uint64_t> by_status_;
  std::map<std::string, std::uint64_t> refusals_;
  std::uint64_t granted_ = 0;
  Histogram latency_, commits_;
  std::int64_t connections_ = 0;
  std::optional<bool> clock_trusted_;
  std::optional<std::int64_t> clock_offset_ms_;
};

}  // namespace tessaline::server
