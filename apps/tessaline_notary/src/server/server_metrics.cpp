// Prometheus' text exposition format, version 0.0.4.
#include "server/server_metrics.h"

#include <cstdio>

namespace tessaline::server {

namespace {

// A number as Prometheus reads it, without trailing zeros.
std::string number(double value) {
  char text[32];
  // Nine significant digits hide binary rounding, so 0.1 prints as "0.1" and 1.0 as "1". Very
  // large or small values switch to an exponent, which the format accepts.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Goes once before the samples of its metric, with the same name as theirs. The texts are written
// unescaped, so help must hold no newline or backslash.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// Takes no lock: callers hold mutex_. Each duration is counted only in the first bucket that fits,
// so the bounds must ascend. With bounds of 0.1 and 0.5, 250000 microseconds is 0.25 s and counts
// under 0.5 alone. One beyond the last bound shows only in total and sum.
void ServerMetrics::Histogram::add(std::chrono::microseconds took) {
  const double seconds = static_cast<double>(took.count()) / 1e6;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++counts[i];
      break;
    }
  }
  ++total;
  sum += seconds;
}

void ServerMetrics::answered(int status, std::chrono::microseconds took) {
  std::lock_guard lock(mutex_);
  // A status seen for the first time starts from zero, so a status never answered has no sample in
  // the output.
  ++by_status_[status];
  latency_.add(took);
}

void ServerMetrics::granted() {
  std::lock_guard lock(mutex_);
  ++granted_;
}

void ServerMetrics::refused(const std::string& failure) {
  std::lock_guard lock(mutex_);
  ++refusals_[failure];
}

void ServerMetrics::committed(std::chrono::microseconds took) {
  std::lock_guard lock(mutex_);
  commits_.add(took);
}

void ServerMetrics::connections(int delta) {
  std::lock_guard lock(mutex_);
  // A running sum of signed changes, so each opening must be matched by a closing or the gauge
  // drifts.
  connections_ += delta;
}

void ServerMetrics::clock(bool trusted, std::optional<std::int64_t> offset_ms) {
  std::lock_guard lock(mutex_);
  clock_trusted_ = trusted;
  // An empty offset replaces the previous one, so the gauge disappears instead of showing an old
  // measurement.
  clock_offset_ms_ = offset_ms;
}

std::string ServerMetrics::text() const {
  // Held for the whole text, so that all figures in one scrape belong to the same moment; updates
  // wait until it is built.
  std::lock_guard lock(mutex_);
  std::string out;
  header(out, "tessaline_http_requests_total", "counter", "HTTP requests answered, by status.");
  for (const auto& [status, count] : by_status_) {
    out += "tessaline_http_requests_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
  }
  header(out, "tessaline_tokens_issued_total", "counter", "Time-stamp tokens granted (and kept, with a store).");
  out += "tessaline_tokens_issued_total " + std::to_string(granted_) + "\n";
  header(out, "tessaline_requests_refused_total", "counter", "Time-stamp requests refused, by failure.");
  for (const auto& [failure, count] : refusals_) {
    // The failure goes into the label unescaped, so names must contain no quote, backslash or
    // newline.
    out += "tessaline_requests_refused_total{failure=\"" + failure + "\"} " + std::to_string(count) + "\n";
  }
  const auto histogram = [&](const char* name, const char* help, const Histogram& h) {
    header(out, name, "histogram", help);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      // The format wants each bucket to include the smaller ones. Stored counts of 3, 2 and 0 with
      // a total of 6 print as 3, 5, 5 and then 6 for +Inf, which must equal _count.
      cumulative += h.counts[i];
      out += std::string(name) + "_bucket{le=\"" + number(kBuckets[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(h.total) + "\n";
    out += std::string(name) + "_sum " + number(h.sum) + "\n";
    out += std::string(name) + "_count " + std::to_string(h.total) + "\n";
  };
  histogram("tessaline_request_duration_seconds", "Time from a request's first byte to its answer's last.",
            latency_);
  histogram("tessaline_commit_duration_seconds", "Time to commit one batch of tokens to the store.", commits_);
  header(out, "tessaline_connections_open", "gauge", "Connections being served.");
  out += "tessaline_connections_open " + std::to_string(connections_) + "\n";
  // Left out until clock() has been called, so a server without a clock check does not report a
  // distrusted clock.
  if (clock_trusted_) {
    header(out, "tessaline_clock_trusted", "gauge", "1 while the clock check holds, else 0.");
    out += std::string("tessaline_clock_trusted ") + (*clock_trusted_ ? "1" : "0") + "\n";
  }
  if (clock_offset_ms_) {
    header(out, "tessaline_clock_offset_seconds", "gauge", "How far the NTP servers' clock is ahead of ours.");
    // Milliseconds become seconds, the base unit Prometheus uses, with the sign kept: -250 prints
    // as -0.25.
    out += "tessaline_clock_offset_seconds " + number(static_cast<double>(*clock_offset_ms_) / 1000) + "\n";
  }
  return out;
}

}  // namespace tessaline::server
