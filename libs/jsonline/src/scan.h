// Finding the bytes of a string that need attention, eight at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jsonline::detail {

// Index of the first byte at or after `from` that is '"', '\', below 0x20 or
// at or above 0x80; `size` when there is none.
inline std::size_t find_special(const char* data, std::size_t from, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto special = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; };
  std::size_t i = from;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // A byte of x is zero (or below n) when (x - n) sets its high bit and x
    // had none; borrows may flag extra bytes, which the byte check below sorts out.
    const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                               ((w - kOnes * 0x20) & ~w) | w;
    if ((hits & kHigh) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (special(static_cast<unsigned char>(data[k]))) return k;
    }
  }
  for (; i < size; ++i) {
    if (special(static_cast<unsigned char>(data[i]))) return i;
  }
  return size;
}

}  // namespace jsonline::detail
