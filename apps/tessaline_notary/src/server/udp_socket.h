// A UDP socket for short exchanges of datagrams, the one place where POSIX
// sockets and Winsock differ for the clock check. A Socket is owned by one
// thread at a time; it may be moved, not copied, and closes when destroyed.
// Errors are finished texts without the peer's name, which the caller adds.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tessaline::udp {

// A peer's address as the system gives it (IPv4 or IPv6), to answer it.
struct Address {
  std::array<unsigned char, 128> bytes{};
  int length = 0;
};

class Socket {
 public:
  // A socket connected to the host (a name, resolved to IPv4 or IPv6
  // addresses, or an address) and port: the first of its addresses that
  // takes. The system then delivers only datagrams from that address and
  // port.
  static std::expected<Socket, std::string> connect(const std::string& host, std::uint16_t port);
  // A socket bound to a numeric address ("127.0.0.1", "::1") and port, 0 for
  // any free one; it answers whoever writes to it.
  static std::expected<Socket, std::string> bind(const std::string& address, std::uint16_t port);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // The port the socket is bound to.
  std::uint16_t local_port() const;

  // Sends one datagram to the connected peer, or to the address given.
  std::expected<void, std::string> send(std::span<const unsigned char> datagram);
  std::expected<void, std::string> send_to(std::span<const unsigned char> datagram, const Address& to);

  // Waits up to `timeout` for one datagram and puts it (cut to the buffer's
  // size) in the buffer. Gives its whole length and where it came from, or
  // nothing when none came in time. "nothing listens on that port" when an
  // earlier datagram of a connected socket was refused by the peer's system.
  struct Received {
    std::size_t length = 0;
    Address from;
  };
  std::expected<std::optional<Received>, std::string> receive(std::span<unsigned char> buffer,
                                                                std::chrono::milliseconds timeout);

 private:
  using Handle = std::uintptr_t;  // a file descriptor, or a Winsock SOCKET
  explicit Socket(Handle handle) : handle_(handle) {}
  void close();

  Handle handle_;
};

}  // namespace tessaline::udp
