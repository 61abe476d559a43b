// The time-stamp server's HTTP side: listens, reads requests through
// cpp-httplib under our own limits, and hands each one it accepts to the
// handlers it is given. It knows nothing of tokens, stores or clocks.
//
// What a client may do is bounded: a request's line and headers must arrive
// within the header timeout and fit in kMaxHeaderBytes, its body within the
// body timeout after them; a new connection waits at most the header timeout
// for its first request's first byte, a kept-alive one the idle timeout for
// its next; at most `connections` are served at once and as many
// more wait, accepted, before the listener stops accepting. Requests on a
// connection may be pipelined. A request the server refuses before reading
// its body (405, 411, 413, 415, and 400 when its length is in doubt: two
// lengths, or a Transfer-Encoding), and before any "100 Continue" to a
// client that waits for one, closes the connection, as does any answer of
// 400 or more; a request whose line is not whole by its deadline is answered
// 408, and logged like any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orsellan/error.h"

namespace tessaline::server {

// Where to listen: an IPv4 address or an IPv6 one (written in brackets in
// text), and a port (0: any free one).
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
// "ADDR:PORT" or "[ADDR]:PORT"; else a finished sentence saying what is wrong.
orsellan::Result<ListenAddress> parse_listen_address(std::string_view text);
// As parse_listen_address reads it.
std::string listen_text(const ListenAddress& address);

struct HttpLimits {
  std::size_t connections = 64;
  std::size_t max_body_bytes = 8192;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds idle_timeout{15000};
  std::chrono::milliseconds write_timeout{10000};
  std::size_t requests_per_connection = 1000;
};
inline constexpr std::size_t kMaxHeaderBytes = 16384;

// One answer: its status, content type and body, and the serial of the token
// it carries (for the access log) when it carries one.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string serial;
};

// The server's resources. Each is called on the worker thread of the
// connection, from many at once.
struct HttpHandlers {
  std::function<HttpAnswer(std::string_view query_der)> time_stamp;  // POST /
  std::function<HttpAnswer()> certchain;                              // GET /certchain
  std::function<HttpAnswer()> health;                                 // GET /health
  std::function<HttpAnswer()> metrics;                                // GET /metrics
  std::function<HttpAnswer()> checkpoint;                             // GET /checkpoint
};

// One line of the access log, as it is told once a response is written (or a
// connection given up in the middle of a request).
struct AccessRecord {
  std::chrono::system_clock::time_point time;
  std::string peer;    // "127.0.0.1:50312", "[::1]:50312"
  std::string method;  // "-" when the request could not be read
  std::string path;    // printable ASCII only: anything else as %XX, cut at 200 characters
  int status = 0;
  std::string serial;  // "-" when the answer carries no token
  std::size_t bytes = 0;  // the body sent
  std::chrono::microseconds duration{0};  // from the request's first byte to the answer's last
};

// Counts the server keeps for its metrics, told as they happen.
struct HttpObserver {
  std::function<void(const AccessRecord&)> access;
  std::function<void(int delta)> connections;  // +1 when one is taken up, -1 when it ends
};

class HttpService {
 public:
  // Binds the address, which no other socket may share while it listens
  // (refused: "cannot listen on <addr>: <reason>").
  static orsellan::Result<std::unique_ptr<HttpService>> bind(const ListenAddress& address, const HttpLimits& limits,
                                                            HttpHandlers handlers, HttpObserver observer);
  virtual ~HttpService() = default;
  // The address bound, its port resolved.
  virtual ListenAddress bound() const = 0;
  // Serves until stop(); then answers what is in flight, closes every
  // connection and returns.
  virtual void run() = 0;
  // From any thread, once run() began or before: no new connection is taken
  // up, idle ones are closed, each busy one after its current answer.
  virtual void stop() = 0;
};

}  // namespace tessaline::server
