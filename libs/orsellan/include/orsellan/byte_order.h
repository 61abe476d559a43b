// Fixed-width integers in the byte layouts the engines hash (see each
// engine's header for which order it uses).
#pragma once

#include <cstdint>
#include <string>

namespace orsellan {

// Appends an unsigned 64-bit integer as 8 bytes, least significant first.
void append_u64_le(std::string& out, std::uint64_t value);
// Appends an unsigned 64-bit integer as 8 bytes, most significant first.
void append_u64_be(std::string& out, std::uint64_t value);

}  // namespace orsellan
