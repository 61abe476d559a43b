// Our clock checked against NTP servers, for a time-stamp server that must
// not issue tokens while its clock is off by more than the tokens state:
// the list of servers as the user writes it, one SNTP exchange (client mode,
// RFC 4330 / RFC 5905) that says how far a server's clock is from ours, and
// a watch that checks at start and then every interval on a thread of its
// own. Nothing here prints; errors and problems are finished texts for the
// caller to show.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orsellan/clock.h"

namespace tessaline {

struct NtpServer {
  std::string host;  // a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 123;
};

// "host:port", "[v6addr]:port" for an IPv6 address: how texts name a server.
std::string describe(const NtpServer& server);

// "HOST[:PORT],..." with "[v6addr]" or "[v6addr]:port" for an IPv6 address
// (a bare IPv6 address takes port 123); spaces around items are ignored. The
// error names the item at fault, e.g. "'x:99999' is not HOST[:PORT] with a
// port from 1 to 65535"; an empty list, or an empty item, is refused.
std::expected<std::vector<NtpServer>, std::string> parse_ntp_servers(std::string_view text);

// What one exchange found, in milliseconds: offset_ms is how far the
// server's clock is ahead of ours (negative: behind), delay_ms the round
// trip less the server's own time on it. `server` is describe(server).
struct ClockReading {
  std::int64_t offset_ms;
  std::int64_t delay_ms;
  std::string server;
};

// One exchange with the server, our times (sent, received) read from
// `clock`: a version 4 client request, then an answer awaited up to
// `timeout`. An answer counts only from the address asked and only when it
// is a server's (mode 4) answer of 48 bytes or more that echoes our
// transmit time, which carries random bits below the clock's millisecond so
// that no one else can guess it; any other datagram is ignored, as a forged
// one would be. The answer is then refused when the server is not
// synchronised itself (leap indicator 3, stratum 16 or more), sends a
// kiss-of-death (stratum 0, its code quoted), or gives no transmit time.
// Errors read "NTP server 127.0.0.1:123 did not answer within 1000 ms",
// "NTP server ... refused to answer (kiss-of-death, code RATE)" and the
// like. A name with several addresses is asked at the first one the system
// can send to. Blocks the calling thread; `clock` is read from it.
std::expected<ClockReading, std::string> read_clock(const NtpServer& server, const orsellan::Clock& clock,
                                                    std::chrono::milliseconds timeout);

// Watches our clock against the servers, for the life of a serving process.
// Each check asks the servers in order until one answers; the clock is
// trusted when that answer's offset is at most `allowed_offset` either way.
// The clock given is read from the watch's thread and must outlive the
// watch and be safe to read from two threads (the system clock is).
// status() may be called from any thread; on_change() and start() from the
// owner's thread, in that order, once each.
class ClockWatch {
 public:
  struct Status {
    bool trusted = false;
    std::optional<std::int64_t> offset_ms;  // of the server that answered
    std::optional<std::string> server;      // which one, as describe() names it
    // Why the clock is not trusted, empty when it is: "clock is 30012 ms
    // behind 127.0.0.1:12345, more than the 1000 ms the tokens state", "no
    // NTP server answered: NTP server ... did not answer within 1000 ms",
    // "clock has not been checked yet".
    std::string problem;
    // The check's finding as one line for a log, in either state: the
    // problem, or "clock is 12 ms ahead of 127.0.0.1:123, within the 1000 ms
    // the tokens state".
    std::string summary;
    // When the last check ended, by the watched clock; none before the first.
    std::optional<orsellan::EpochMilliseconds> checked_at_ms;
  };

  // `timeout` is each server's, in every check.
  ClockWatch(std::vector<NtpServer> servers, const orsellan::Clock& clock, std::chrono::milliseconds allowed_offset,
             std::chrono::milliseconds interval, std::chrono::milliseconds timeout = std::chrono::seconds(1));
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;
  ~ClockWatch();  // stop()

  // Called from the watch's thread, outside its lock, with the new status
  // whenever a check's `trusted` differs from the check before it (the first
  // check's, made by start(), is what start() returns).
  void on_change(std::function<void(const Status&)> callback);

  // Checks once on the calling thread, then every interval on a thread of
  // the watch's own; gives the first check's status.
  Status start();

  // Ends the watch's thread: at once between checks, and a check under way
  // is abandoned within a few tens of milliseconds. The status stays as the
  // last finished check left it. Safe to call more than once.
  void stop();

  Status status() const;

 private:
  struct Outcome;
  Outcome check() const;
  void record(const Outcome& outcome);
  void run();

  const std::vector<NtpServer> servers_;
  const orsellan::Clock& clock_;
  const std::chrono::milliseconds allowed_offset_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds timeout_;
  std::function<void(const Status&)> on_change_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
  std::atomic<bool> abandon_{false};  // stopping_, for a check under way
  Status status_;          // under mutex_
  std::thread thread_;
};

}  // namespace tessaline
