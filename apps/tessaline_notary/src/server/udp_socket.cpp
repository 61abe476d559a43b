// UDP datagrams over POSIX sockets or Winsock; everything the two differ in
// is in the first section below.
#include "server/udp_socket.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tessaline::udp {
namespace {

// ---- What differs between the platforms ----------------------------------

#ifdef _WIN32
using Native = SOCKET;
using Length = int;

// Winsock is started once, for the process's life; another part of the
// program starting it too only counts up its users.
std::string start_sockets() {
  static std::once_flag once;
  static int status = 0;
  // Callers that arrive during the first call wait for it, so `status` is set before anyone reads
  // it. A failed start is not tried again: later callers get the same message.
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
    // Winsock has started.
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return status == 0 ? std::string() : std::system_category().message(status);
}

int last_error() { return ::WSAGetLastError(); }
// Winsock reports an ICMP "port unreachable" for a UDP socket as a connection reset, so both codes
// mean that nobody listens.
bool refused(int error) { return error == WSAECONNRESET || error == WSAECONNREFUSED; }
bool interrupted(int) { return false; }
void close_native(Native s) { ::closesocket(s); }

// Without this, a datagram the socket sent that the peer's system refused
// makes the socket's next receive fail, even on a socket that answers many
// peers.
void prepare(Native s) {
  BOOL off = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

// 1 when readable, 0 on timeout, -1 on error.
int wait_readable(Native s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores select()'s first argument, so 0 will do.
  const int n = ::select(0, &readable, nullptr, nullptr, &tv);
  return n > 0 ? 1 : n;
}

// The datagram's whole length (more than the buffer when it was cut), or -1.
std::ptrdiff_t receive_from(Native s, std::span<unsigned char> buffer, sockaddr_storage& from, Length& length) {
  // For a 60-byte datagram and a 48-byte buffer the result is 49: longer than the buffer, but not
  // the true length.
  const int n = ::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
  // Winsock tells of a longer datagram only by failing.
  if (n < 0 && last_error() == WSAEMSGSIZE) return static_cast<std::ptrdiff_t>(buffer.size()) + 1;
  return n;
}
#else
using Native = int;
using Length = socklen_t;
// Gives POSIX the name Winsock uses, so that the shared code below can test for either platform's
// failed socket().
constexpr Native INVALID_SOCKET = -1;

std::string start_sockets() { return {}; }
int last_error() { return errno; }
bool refused(int error) { return error == ECONNREFUSED; }
// A signal handled during a call ends it with EINTR; receive() then goes on with the time it has
// left.
bool interrupted(int error) { return error == EINTR; }
void close_native(Native s) { ::close(s); }
void prepare(Native) {}

int wait_readable(Native s, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  // poll() also counts a socket that has only an error pending. It is reported as readable, and
  // the receive that follows brings out the actual error.
  return n > 0 ? 1 : n;
}

std::ptrdiff_t receive_from(Native s, std::span<unsigned char> buffer, sockaddr_storage& from, Length& length) {
  // With MSG_TRUNC, Linux returns the datagram's real length even when the buffer was too small:
  // 60 for a 60-byte datagram in 48 bytes.
  return ::recvfrom(s, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
}
#endif

// ---------------------------------------------------------------------------

constexpr std::uintptr_t kNone = static_cast<std::uintptr_t>(INVALID_SOCKET);

// Undoes the widening to the handle's integer type; `kNone` converts back to INVALID_SOCKET.
Native native(std::uintptr_t handle) { return static_cast<Native>(handle); }

std::string error_text(int error) {
  if (refused(error)) return "nothing listens on that port";
  return std::system_category().message(error);
}

std::unexpected<std::string> failure(const char* what) {
  // Read first, because later library calls, such as those that build the message, may change the
  // system's last error.
  const int error = last_error();
  if (refused(error)) return std::unexpected(error_text(error));
  return std::unexpected(std::string(what) + ": " + error_text(error));
}

// Frees getaddrinfo's list on every way out of the caller. The addresses in it are valid only
// while this object lives.
struct AddressList {
  addrinfo* first = nullptr;
  ~AddressList() {
    if (first != nullptr) ::freeaddrinfo(first);
  }
};

// The host's addresses for a UDP port; `numeric` takes an address only.
std::expected<void, std::string> resolve(const std::string& host, std::uint16_t port, bool numeric,
                                         AddressList& list) {
  // Both connect() and bind() come through here before they make a socket, which is what gets
  // Winsock started in time.
  if (std::string started = start_sockets(); !started.empty()) {
    return std::unexpected("the system's sockets could not be started: " + started);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without the type and protocol, getaddrinfo may list one address several times, once for each
  // kind of socket.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = numeric ? (AI_NUMERICHOST | AI_PASSIVE) : 0;
  const std::string service = std::to_string(port);
  // Failures come back as getaddrinfo's own codes, which need gai_strerror rather than the
  // system's error text.
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.first);
  if (status != 0 || list.first == nullptr) {
    return std::unexpected(std::string("its name could not be resolved: ") +
                           (status != 0 ? ::gai_strerror(status) : "no address"));
  }
  return {};
}

}  // namespace

// Tries the host's addresses in order and keeps the first that connects. Connecting a UDP socket
// sends nothing: it fixes the peer and limits receiving to it. Success therefore does not show
// that anyone listens; a refusal appears only in a later send or receive.
std::expected<Socket, std::string> Socket::connect(const std::string& host, std::uint16_t port) {
  AddressList list;
  if (auto resolved = resolve(host, port, false, list); !resolved) return std::unexpected(resolved.error());
  std::string last = "no address";
  for (const addrinfo* a = list.first; a != nullptr; a = a->ai_next) {
    const Native s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = "a socket could not be made: " + error_text(last_error());
      continue;
    }
    // Takes ownership at once, so that `continue` below closes this socket before the next address
    // is tried.
    Socket socket(static_cast<Handle>(s));
    if (::connect(s, a->ai_addr, static_cast<Length>(a->ai_addrlen)) != 0) {
      last = "its address could not be reached: " + error_text(last_error());
      continue;
    }
    return socket;
  }
  return std::unexpected(last);
}

// Takes a numeric address, not a host name, and uses the first result only. With port 0 the system
// picks a free port, which local_port() then tells.
std::expected<Socket, std::string> Socket::bind(const std::string& address, std::uint16_t port) {
  AddressList list;
  if (auto resolved = resolve(address, port, true, list); !resolved) return std::unexpected(resolved.error());
  const addrinfo* a = list.first;
  const Native s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return failure("a socket could not be made");
  Socket socket(static_cast<Handle>(s));
  prepare(s);
  // The error text is made before `socket` is destroyed on return, so closing it cannot replace
  // the error being reported.
  if (::bind(s, a->ai_addr, static_cast<Length>(a->ai_addrlen)) != 0) return failure("the socket could not be bound");
  return socket;
}

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket to itself would close it and leave it empty.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

Socket::~Socket() { close(); }

// Can be called repeatedly: the handle is reset to `kNone`, so the destructor does not close a
// number the system may have given to another socket since.
void Socket::close() {
  if (handle_ != kNone) close_native(native(handle_));
  handle_ = kNone;
}

std::uint16_t Socket::local_port() const {
  sockaddr_storage address{};
  Length length = sizeof address;
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // Ports are stored in network byte order: 123 is the bytes 00 7B, which a little-endian machine
  // would read as 31488 without ntohs().
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

std::expected<void, std::string> Socket::send(std::span<const unsigned char> datagram) {
  const auto sent = ::send(native(handle_), reinterpret_cast<const char*>(datagram.data()),
                           static_cast<int>(datagram.size()), 0);
  // Only a negative result is a failure; an empty datagram is sent with a result of 0.
  if (sent < 0) return failure("the request could not be sent");
  return {};
}

// `to` is an address as receive() filled it in, so an answer can go back to whoever sent the
// request.
std::expected<void, std::string> Socket::send_to(std::span<const unsigned char> datagram, const Address& to) {
  const auto sent = ::sendto(native(handle_), reinterpret_cast<const char*>(datagram.data()),
                             static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(to.bytes.data()),
                             static_cast<Length>(to.length));
  if (sent < 0) return failure("the answer could not be sent");
  return {};
}

std::expected<std::optional<Socket::Received>, std::string> Socket::receive(std::span<unsigned char> buffer,
                                                                             std::chrono::milliseconds timeout) {
  // One fixed deadline for the whole call, so that interrupted waits do not add up to more than
  // `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of ending early as 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never below 0, because poll() takes a negative timeout as "wait forever". With 0 the socket
    // is still looked at once, so a datagram already there is received.
    const int ready = wait_readable(native(handle_), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
      if (interrupted(last_error())) continue;
      return failure("the answer could not be awaited");
    }
    // Set anew on each pass, since recvfrom() reads the length as the space available and
    // overwrites it with the length used.
    sockaddr_storage from{};
    Length from_length = sizeof from;
    const std::ptrdiff_t n = receive_from(native(handle_), buffer, from, from_length);
    if (n < 0) {
      if (interrupted(last_error())) continue;
      return failure("the answer could not be read");
    }
    Received received;
    // May be larger than `buffer.size()`, which tells the caller that the datagram was cut; 0 is a
    // valid, empty datagram.
    received.length = static_cast<std::size_t>(n);
    std::memcpy(received.from.bytes.data(), &from, std::min(sizeof from, received.from.bytes.size()));
    received.from.length = static_cast<int>(from_length);
    return received;
  }
}

}  // namespace tessaline::udp
