// The HTTP side on its own: listen addresses read, requests sent ahead on a
// connection answered in order, a request whose headers come too slowly cut
// off while others are served, an oversized body refused before it is sent,
// a stop that closes idle connections, and a stop that returns while clients
// keep connecting.
#include "server/http_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tessaline::server {
namespace {

TEST(ListenAddress, ReadsIPv4AndBracketedIPv6AndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<ListenAddress> read;
  };
  const Case cases[] = {
      {"127.0.0.1:3161", ListenAddress{"127.0.0.1", 3161}},
      {"0.0.0.0:0", ListenAddress{"0.0.0.0", 0}},
      {"[::1]:80", ListenAddress{"::1", 80}},
      {"[::]:65535", ListenAddress{"::", 65535}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"localhost:80", std::nullopt},
      {"1.2.3.4.5:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = parse_listen_address(c.text);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->host, c.read->host) << c.text;
      EXPECT_EQ(read->port, c.read->port) << c.text;
      EXPECT_EQ(listen_text(*read), c.text);
    } else {
      EXPECT_EQ(read.error().message.rfind(std::string("'") + c.text + "' is not ADDR:PORT: ", 0), 0u)
          << read.error().message;
    }
  }
}

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(Socket s) { closesocket(s); }
#else
using Socket = int;
void close_socket(Socket s) { ::close(s); }
#endif

// A client that sends bytes as given and reads until the server closes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close_socket(socket_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0); }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  Socket socket_;
  bool connected_ = false;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpLimits limits;
    limits.connections = 4;
    limits.header_timeout = limits.body_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::seconds(30);
    limits.max_body_bytes = 100;
    HttpHandlers handlers;
    handlers.time_stamp = [](std::string_view body) {
      return HttpAnswer{200, "application/timestamp-reply", "got " + std::string(body), "7"};
    };
    handlers.health = [] { return HttpAnswer{200, "application/json", "{}", {}}; };
    handlers.certchain = handlers.metrics = handlers.checkpoint = handlers.health;
    auto bound = HttpService::bind({"127.0.0.1", 0}, limits, handlers, {});
    ASSERT_TRUE(bound) << bound.error().message;
    service_ = std::move(*bound);
    running_ = std::async(std::launch::async, [this] { service_->run(); });
  }
  void TearDown() override {
    if (!service_) return;
    service_->stop();
    EXPECT_EQ(running_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "run() did not return";
  }
  std::uint16_t port() const { return service_->bound().port; }

  std::unique_ptr<HttpService> service_;
  std::future<void> running_;
};

TEST_F(Service, RequestsSentAheadAreAnsweredInOrder) {
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  const auto post = [](const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/timestamp-query\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  client.send(post("one") + post("two") + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = client.read_all();
  EXPECT_EQ(count(answers, "HTTP/1.1 200 OK"), 3u) << answers;
  const auto one = answers.find("got one"), two = answers.find("got two"), health = answers.find("{}");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, health);
}

TEST_F(Service, ASlowClientIsCutOffWhileOthersAreServed) {
  RawClient slow(port());
  ASSERT_TRUE(slow.connected());
  // Headers that never end, a byte at a time: each byte comes well within
  // any per-read timeout, the whole never within the header timeout.
  std::atomic<bool> done = false;
  std::thread dribble([&] {
    const std::string line = "GET /health HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (char c : line) {
      if (done) return;
      slow.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  RawClient other(port());
  other.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_all().rfind("HTTP/1.1 200 OK", 0), 0u);
  // Cut off: the connection ends (with a 400 at most), though bytes were
  // still coming.
  const std::string answer = slow.read_all();
  done = true;
  dribble.join();
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
}

TEST_F(Service, RefusalsBeforeTheBodyCloseTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"too large", "POST / HTTP/1.1\r\nContent-Type: application/timestamp-query\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"no length", "POST / HTTP/1.1\r\nContent-Type: application/timestamp-query\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 "},
      {"other type", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 415 "},
      {"other method", "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 405 "},
      {"other path", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    // No body follows: the answer comes anyway, and the connection closes.
    client.send(c.request);
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
  }
}

TEST_F(Service, StopClosesIdleConnectionsAndReturns) {
  RawClient idle(port());
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service_->stop();
  ASSERT_EQ(running_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The answer was written, then the idle connection closed.
  EXPECT_EQ(idle.read_all().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(Service, StopReturnsWhileClientsKeepConnecting) {
  // Each client opens a new connection as soon as its last one closed, so
  // that the listener always has one waiting: the stop must not wait for a
  // quiet moment that never comes.
  std::atomic<bool> enough = false;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!enough) {
        RawClient client(port());
        if (!client.connected()) continue;
        client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        client.read_all();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  service_->stop();
  const auto stopped = running_.wait_for(std::chrono::seconds(10));
  enough = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(stopped, std::future_status::ready) << "run() went on while clients kept connecting";
}

}  // namespace
}  // namespace tessaline::server
