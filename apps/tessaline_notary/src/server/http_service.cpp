// The HTTP side of the time-stamp server on cpp-httplib. The library parses
// requests and writes answers; a connection's socket is read through a
// stream of our own, kept for the connection's life, so that every request
// has a deadline for its headers and its body as a whole (a client sending a
// byte a second is cut off), and bytes a client sent ahead (pipelining) are
// not lost between requests.
#include "server/http_service.h"

// The system's queue of connections not yet accepted, as long as it allows:
// the library's own default of 5 drops the connections of a burst of
// clients (many reconnecting at once), which then wait a second or more to
// try again.
#define CPPHTTPLIB_LISTEN_BACKLOG SOMAXCONN
// The library includes <iostream> without using its streams; with
// libstdc++ that adds the standard streams' set-up (and their locale's) to
// the start of every command, about 0.1 ms. Its include guard keeps it out;
// the stream classes the library does use come from <istream> and <ostream>.
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#endif
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tessaline::server {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using socket_type = SOCKET;
int poll_socket(socket_type s, short events, int timeout_ms) {
  WSAPOLLFD fd{s, events, 0};
  return WSAPoll(&fd, 1, timeout_ms);
}
std::ptrdiff_t receive(socket_type s, char* buffer, std::size_t size) {
  return ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}
std::ptrdiff_t send_some(socket_type s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}
bool interrupted() { return WSAGetLastError() == WSAEINTR; }
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
std::string socket_error_text() { return "Winsock error " + std::to_string(WSAGetLastError()); }
#else
using socket_type = int;
int poll_socket(socket_type s, short events, int timeout_ms) {
  pollfd fd{s, events, 0};
  return ::poll(&fd, 1, timeout_ms);
}
std::ptrdiff_t receive(socket_type s, char* buffer, std::size_t size) { return ::recv(s, buffer, size, 0); }
std::ptrdiff_t send_some(socket_type s, const char* data, std::size_t size) {
  return ::send(s, data, size, MSG_NOSIGNAL);
}
bool interrupted() { return errno == EINTR; }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string socket_error_text() { return std::strerror(errno); }
#endif

// "1.2.3.4:80" or "[::1]:80" of a socket address.
std::string address_text(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "0";
  getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  const std::string h = host;
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
}

std::string peer_of(socket_type s) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "-";
  return address_text(address, length);
}

int remaining_ms(Clock::time_point deadline, std::chrono::milliseconds slice) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), slice).count());
}

// A connection's socket as the library reads and writes it. Reads stop at
// the deadline of the phase the request is in, and a request's line and
// headers may not exceed kMaxHeaderBytes.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_type socket, const HttpLimits& limits, const std::atomic<bool>& stopping)
      : socket_(socket), limits_(limits), stopping_(stopping), peer_(peer_of(socket)) {}

  // Waits for the next request's first byte, at most the idle timeout (the
  // header timeout for a new connection's first: it is not kept alive yet, and
  // a client that connects and says nothing holds a worker no longer than one
  // that sends its headers slowly), and less when the server stops. True when
  // one is there.
  bool wait_for_request() {
    if (begin_ < buffer_.size()) return start_request();
    const auto deadline = Clock::now() + (requests_ == 0 ? limits_.header_timeout : limits_.idle_timeout);
    while (Clock::now() < deadline) {
      if (stopping_) {
        // Stopping: a request already on its way is still answered.
        const int ready = poll_socket(socket_, POLLIN, 50);
        return ready > 0 && start_request();
      }
      const int ready = poll_socket(socket_, POLLIN, remaining_ms(deadline, std::chrono::milliseconds(100)));
      if (ready > 0) return start_request();
      if (ready < 0 && !interrupted()) return false;
    }
    return false;
  }
  // The request's line and headers are read: its body has the body timeout.
  void headers_read() {
    deadline_ = Clock::now() + limits_.body_timeout;
    header_budget_ = SIZE_MAX;
  }
  // The handler is working on the request: nothing more is read for it.
  void close_after_answer() { close_ = true; }
  bool closing() const { return close_; }
  Clock::time_point request_start() const { return request_start_; }
  // The request was begun but neither answered nor logged: its line never
  // arrived whole (the library gives such a request up without a word).
  bool given_up() const { return consumed_ > 0 && !logged_; }
  bool timed_out() const { return timed_out_; }
  void logged() { logged_ = true; }
  const std::string& peer() const { return peer_; }

  bool is_readable() const override { return begin_ < buffer_.size() || poll_socket(socket_, POLLIN, 0) > 0; }
  bool is_writable() const override { return poll_socket(socket_, POLLOUT, 0) > 0; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (begin_ == buffer_.size() && !fill()) return -1;
    const std::size_t n = std::min(size, buffer_.size() - begin_);
    if (n > header_budget_) return -1;  // headers too long: the library answers 400
    if (header_budget_ != SIZE_MAX) header_budget_ -= n;
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    const auto deadline = Clock::now() + limits_.write_timeout;
    std::size_t sent = 0;
    while (sent < size) {
      const int ready = poll_socket(socket_, POLLOUT, remaining_ms(deadline, std::chrono::milliseconds(1000)));
      if (ready < 0 && interrupted()) continue;
      if (ready <= 0) {
        if (Clock::now() >= deadline || ready < 0) return -1;
        continue;
      }
      const auto n = send_some(socket_, ptr + sent, size - sent);
      if (n < 0) {
        if (interrupted() || would_block()) continue;
        return -1;
      }
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    const auto colon = peer_.rfind(':');
    ip = peer_.substr(0, colon);
    if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    port = colon == std::string::npos ? 0 : std::atoi(peer_.c_str() + colon + 1);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return socket_; }

 private:
  bool start_request() {
    ++requests_;
    request_start_ = Clock::now();
    deadline_ = request_start_ + limits_.header_timeout;
    header_budget_ = kMaxHeaderBytes;
    consumed_ = 0;
    logged_ = false;
    return true;
  }

  // Reads what has arrived, waiting no later than the phase's deadline.
  bool fill() {
    if (begin_ == buffer_.size()) {
      buffer_.clear();
      begin_ = 0;
    }
    for (;;) {
      const int ready = poll_socket(socket_, POLLIN, remaining_ms(deadline_, std::chrono::milliseconds(1000)));
      if (ready < 0) {
        if (interrupted()) continue;
        return false;
      }
      if (ready == 0) {
        if (Clock::now() >= deadline_) {
          timed_out_ = true;
          return false;
        }
        continue;
      }
      char chunk[4096];
      const auto n = receive(socket_, chunk, sizeof chunk);
      if (n < 0 && (interrupted() || would_block())) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  socket_type socket_;
  const HttpLimits& limits_;
  const std::atomic<bool>& stopping_;
  const std::string peer_;
  std::string buffer_;
  std::size_t begin_ = 0;
  Clock::time_point request_start_{};
  Clock::time_point deadline_{};
  std::size_t header_budget_ = kMaxHeaderBytes;
  std::size_t requests_ = 0;  // begun on this connection
  std::size_t consumed_ = 0;  // of the current request
  bool logged_ = false;
  bool timed_out_ = false;
  bool close_ = false;
};

// The connection a worker thread is serving, for the handlers the library
// calls on that thread, and the serial its answer carries.
thread_local ConnectionStream* current_connection = nullptr;
thread_local std::string current_serial;

// A fixed set of workers, and as many connections more waiting, accepted:
// past that the listener waits, and new clients wait in the system's queue.
// `listener_turn` runs on the listener's thread each time it has waited an
// idle interval and after each connection it took: the library calls it
// only when idle, which clients connecting one after another never let the
// listener be.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::function<void()> listener_turn)
      : limit_(workers), listener_turn_(std::move(listener_turn)) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < limit_ || done_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
    lock.unlock();
    listener_turn_();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (done_ && threads_.empty()) return;
      done_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  void on_idle() override { listener_turn_(); }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || done_; });
        if (jobs_.empty()) return;  // done, and every job taken
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  const std::size_t limit_;
  std::function<void()> listener_turn_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of a Content-Type value, without parameters or spaces.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower(value);
}

// A request target as the log shows it: printable ASCII but for '%', space
// and '"' kept, the rest as %XX, and cut.
std::string loggable(std::string_view text) {
  static constexpr std::size_t kMax = 200;
  std::string out;
  for (const unsigned char c : text) {
    if (out.size() >= kMax) {
      out += "...";
      break;
    }
    if (c > 0x20 && c < 0x7f && c != '%' && c != '"') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out.empty() ? "-" : out;
}

// The listening socket's options: the address is ours alone while we listen.
// The library's default lets another socket share the port (SO_REUSEPORT
// here, SO_REUSEADDR on Windows), so that a second server would start on a
// port in use and take some of its clients.
void exclusive_address(socket_type s) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  // Only a port left in TIME_WAIT by an earlier run may be taken again.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

class Service final : public HttpService, private httplib::Server {
 public:
  Service(const HttpLimits& limits, HttpHandlers handlers, HttpObserver observer)
      : limits_(limits), handlers_(std::move(handlers)), observer_(std::move(observer)) {
    new_task_queue = [this] {
      return new BoundedPool(limits_.connections, [this] {
        // On the listener's own thread: it alone may close its socket, once.
        if (stopping_ && !listener_closed_.exchange(true)) httplib::Server::stop();
      });
    };
    set_socket_options(exclusive_address);
    set_idle_interval(0, 100000);
    set_payload_max_length(limits_.max_body_bytes);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
    // A client waiting to be told to send its body is refused at once when
    // the body would be.
    set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (admit(req, res) != HandlerResponse::Handled) return 100;
      res.set_header("Content-Length", std::to_string(res.body.size()));  // the library adds it only later on
      return res.status;
    });
    // What the answers' Keep-Alive header says.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
    set_keep_alive_max_count(limits_.requests_per_connection);
    set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      // Stopping: an answer to a request begun before says that the
      // connection ends with it, as it does.
      if ((res.status >= 400 || stopping_) && current_connection != nullptr) current_connection->close_after_answer();
      if (current_connection != nullptr && current_connection->closing()) {
        res.headers.erase("Keep-Alive");
        res.headers.erase("Connection");  // the library's own, when it closes too
        res.set_header("Connection", "close");
      }
    });
    set_logger([this](const httplib::Request& req, const httplib::Response& res) { log(req, res); });
    Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      answer(handlers_.time_stamp(req.body), res);
    });
    Get("/certchain", [this](const httplib::Request&, httplib::Response& res) { answer(handlers_.certchain(), res); });
    Get("/health", [this](const httplib::Request&, httplib::Response& res) { answer(handlers_.health(), res); });
    Get("/metrics", [this](const httplib::Request&, httplib::Response& res) { answer(handlers_.metrics(), res); });
    Get("/checkpoint",
        [this](const httplib::Request&, httplib::Response& res) { answer(handlers_.checkpoint(), res); });
  }

  orsellan::Result<void> bind_to(const ListenAddress& address) {
    errno = 0;
    if (address.port == 0) {
      const int port = bind_to_any_port(address.host);
      if (port <= 0) return orsellan::fail("cannot listen on " + listen_text(address) + ": " + socket_error_text());
      bound_ = ListenAddress{address.host, static_cast<std::uint16_t>(port)};
    } else {
      if (!bind_to_port(address.host, address.port)) {
        return orsellan::fail("cannot listen on " + listen_text(address) + ": " + socket_error_text());
      }
      bound_ = address;
    }
    return {};
  }

  ListenAddress bound() const override { return bound_; }
  void run() override {
    if (!stopping_) listen_after_bind();
  }
  void stop() override { stopping_ = true; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (observer_.connections) observer_.connections(+1);
    // The library writes an answer's headers and body apart: without this
    // the body would wait for the client's delayed acknowledgement.
    const int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    {
      ConnectionStream stream(sock, limits_, stopping_);
      current_connection = &stream;
      for (std::size_t served = 0; served < limits_.requests_per_connection; ++served) {
        if (!stream.wait_for_request()) break;
        current_serial.clear();
        const bool last = served + 1 == limits_.requests_per_connection || stopping_;
        bool closed = false;
        if (!process_request(stream, last, closed, nullptr)) {
          if (stream.given_up()) give_up(stream);
          break;
        }
        if (closed || last || stream.closing()) break;
      }
      current_connection = nullptr;
    }
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
    ::closesocket(sock);
#else
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
#endif
    if (observer_.connections) observer_.connections(-1);
    return true;
  }

  // Answers and logs a request whose line never arrived whole: 408 when its
  // time ran out, else 400 (too long, or the client left).
  void give_up(ConnectionStream& stream) {
    httplib::Request req;
    httplib::Response res;
    res.status = stream.timed_out() ? 408 : 400;
    const std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                             httplib::detail::status_message(res.status) +
                             "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    stream.write(head.data(), head.size());
    log(req, res);
  }

  // Refuses, before its body is read, a request no resource takes.
  HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    if (current_connection != nullptr) current_connection->headers_read();
    const auto refuse = [&](int status, std::string text) {
      res.status = status;
      res.set_content(std::move(text), "text/plain; charset=utf-8");
      if (current_connection != nullptr) current_connection->close_after_answer();
      return HandlerResponse::Handled;
    };
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/") {
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        return refuse(405, "Time-stamp requests are POSTed here.\n");
      }
      if (media_type(req.get_header_value("Content-Type")) != "application/timestamp-query") {
        return refuse(415, "A time-stamp request is sent as application/timestamp-query.\n");
      }
      if (!req.has_header("Content-Length")) return refuse(411, "A time-stamp request needs a Content-Length.\n");
      // One length, or the body's end is in doubt (and the library would
      // read a chunked body whatever the length said).
      const std::string length = req.get_header_value("Content-Length");
      if (req.has_header("Transfer-Encoding")) {
        return refuse(400, "A time-stamp request has a Content-Length and no Transfer-Encoding.\n");
      }
      for (std::size_t i = 1; i < req.get_header_value_count("Content-Length"); ++i) {
        if (req.get_header_value("Content-Length", i) != length) {
          return refuse(400, "The request has more than one Content-Length.\n");
        }
      }
      std::uint64_t bytes = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bytes);
      if (ec != std::errc() || end != length.data() + length.size() || length.empty()) {
        return refuse(400, "The Content-Length is not a number.\n");
      }
      if (bytes > limits_.max_body_bytes) {
        return refuse(413, "A time-stamp request is at most " + std::to_string(limits_.max_body_bytes) +
                               " bytes.\n");
      }
      return HandlerResponse::Unhandled;
    }
    if (req.path == "/certchain" || req.path == "/health" || req.path == "/metrics" || req.path == "/checkpoint") {
      if (!get) {
        res.set_header("Allow", "GET, HEAD");
        return refuse(405, "Only GET and HEAD are answered here.\n");
      }
      return HandlerResponse::Unhandled;
    }
    return refuse(404, "Not found.\n");
  }

  static void answer(HttpAnswer answer, httplib::Response& res) {
    res.status = answer.status;
    current_serial = std::move(answer.serial);
    res.set_content(std::move(answer.body), answer.content_type.c_str());
  }

  void log(const httplib::Request& req, const httplib::Response& res) {
    if (current_connection != nullptr) current_connection->logged();
    if (!observer_.access) return;
    AccessRecord record;
    record.time = std::chrono::system_clock::now();
    record.peer = current_connection != nullptr ? current_connection->peer() : "-";
    record.method = req.method.empty() ? "-" : loggable(req.method);
    record.path = req.target.empty() ? loggable(req.path) : loggable(req.target);
    record.status = res.status;
    record.serial = current_serial.empty() ? "-" : current_serial;
    record.bytes = req.method == "HEAD" ? 0 : res.body.size();
    if (current_connection != nullptr) {
      record.duration =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - current_connection->request_start());
    }
    observer_.access(record);
  }

  const HttpLimits limits_;
  const HttpHandlers handlers_;
  const HttpObserver observer_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listener_closed_{false};
  ListenAddress bound_;
};

}  // namespace

orsellan::Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto refused = [&](std::string why) {
    return orsellan::fail("'" + std::string(text) + "' is not ADDR:PORT: " + std::move(why));
  };
  ListenAddress address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return refused("an IPv6 address is written [ADDR]:PORT");
    }
    address.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) return refused("not an IPv6 address in brackets");
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return refused("no port");
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
      return refused("not an IPv4 address (an IPv6 one is written in brackets)");
    }
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return refused("the port is a number from 0 to 65535");
  }
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

std::string listen_text(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

orsellan::Result<std::unique_ptr<HttpService>> HttpService::bind(const ListenAddress& address,
                                                                 const HttpLimits& limits, HttpHandlers handlers,
                                                                 HttpObserver observer) {
  auto service = std::make_unique<Service>(limits, std::move(handlers), std::move(observer));
  if (auto bound = service->bind_to(address); !bound) return std::unexpected(bound.error());
  return std::unique_ptr<HttpService>(std::move(service));
}

}  // namespace tessaline::server
