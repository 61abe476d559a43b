// Waiting for libpq's socket while a connection is made, with a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace store::pg {

// Waits until the socket (as PQsocket gives it) can be read from, or written
// to when `for_reading` is false. True when it can, false when the deadline
// passed first (none: no deadline); the system's reason when waiting failed.
std::expected<bool, std::string> wait_for_socket(int socket, bool for_reading,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace store::pg
