#include "socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>

namespace store::pg {
namespace {

// Milliseconds left until the deadline, -1 for none; at most a minute per
// wait, so that a long deadline is reached without overflowing an int.
int milliseconds_left(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

}  // namespace

std::expected<bool, std::string> wait_for_socket(int socket, bool for_reading,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (socket < 0) return std::unexpected(std::string("the connection has no socket"));
  for (;;) {
    const int wait = milliseconds_left(deadline);
#ifdef _WIN32
    WSAPOLLFD watched{static_cast<SOCKET>(socket), static_cast<SHORT>(for_reading ? POLLRDNORM : POLLWRNORM), 0};
    const int ready = ::WSAPoll(&watched, 1, wait);
    if (ready < 0) return std::unexpected("waiting for the server failed (error " + std::to_string(::WSAGetLastError()) + ")");
#else
    pollfd watched{socket, static_cast<short>(for_reading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&watched, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(std::string("waiting for the server failed: ") + std::strerror(errno));
#endif
    // Readiness, an error or a hang-up: libpq finds out which.
    if (ready > 0) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

}  // namespace store::pg
