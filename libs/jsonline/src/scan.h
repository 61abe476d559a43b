// Finding the bytes of a string that need attention, many at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace jsonline::detail {

// Index of the first byte at or after `from` that is '"', '\', below 0x20 or
// at or above 0x80; `size` when there is none. Thirty-two bytes a round where
// the processor has SSE2 (every x86-64 does), then sixteen, then eight.
// Inlined in every caller: called out of line from the lexer, long strings
// read at about half the speed (bench/json_read).
[[gnu::always_inline]] inline std::size_t find_special(const char* data, std::size_t from, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto special = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; };
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  // The sixteen bytes at `at` that need attention, one bit each.
  const auto special16 = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    // v <= 0x1f (unsigned) exactly when max(v, 0x1f) is 0x1f; bytes from
    // 0x80 have their top bit, which movemask takes as it is.
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                      _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
  };
  // Two loads a round pay the loop's own cost half as often, which also
  // makes its speed depend less on where the code happens to lie; the
  // second is not made when the first finds one, as in most short strings.
  for (; i + 32 <= size; i += 32) {
    if (const unsigned mask = special16(i); mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    if (const unsigned mask = special16(i + 16); mask != 0) {
      return i + 16 + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  if (i + 16 <= size) {
    const unsigned mask = special16(i);
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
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
