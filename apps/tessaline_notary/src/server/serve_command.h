// The serve command: answers RFC 3161 time-stamp requests over HTTP as the
// run's authority, keeping every token in the store when one was given,
// until it is asked to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

struct ServeRequest {
  std::string listen;               // ADDR:PORT or [ADDR]:PORT
  std::optional<std::string> ntp;   // HOST[:PORT],... to check the clock against
  std::size_t connections = 64;     // served at once
  std::uint64_t timeout_seconds = 10;       // for a request's headers, and then its body
  std::uint64_t idle_timeout_seconds = 15;  // between requests on a connection
  std::uint64_t ntp_interval_seconds = 60;  // between clock checks
  std::optional<std::string> log_key;       // --log-key: signs the log's checkpoints
  std::uint64_t checkpoint_interval_seconds = 60;
  bool operator==(const ServeRequest&) const = default;
};
ServeRequest read_serve_request(const cmdline::Parsed& parsed);

// Status 0 once stopped by a signal (or Ctrl+C), every request in flight
// answered; an error when it cannot start.
orsellan::Result<int> run_serve(const ServeRequest& request, RunContext& context);

}  // namespace tessaline
