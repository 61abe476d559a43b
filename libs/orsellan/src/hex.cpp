/*
 * Turns bytes into lower-case hex, high digit first, through a table of digit pairs built at
 * compile time.
 */
#include "orsellan/digest.h"

#include <array>

namespace orsellan {

namespace {

// Both digits of every byte, looked up at once.
constexpr auto kPairs = [] {
  std::array<char, 512> pairs{};
  for (int byte = 0; byte < 256; ++byte) {
    // Byte 0xa0 is 160, so 'a' lands at index 320 and '0' at 321.
    pairs[2 * byte] = "0123456789abcdef"[byte >> 4];
    pairs[2 * byte + 1] = "0123456789abcdef"[byte & 0x0f];
  }
  return pairs;
}();

}  // namespace

void write_hex_lower(std::span<const std::uint8_t> bytes, std::string& out) {
  // Sets the exact length first, so leftovers in a reused string are cut off or overwritten.
  out.resize(bytes.size() * 2);
  char* to = out.data();
  for (std::uint8_t byte : bytes) {
    *to++ = kPairs[2 * byte];
    *to++ = kPairs[2 * byte + 1];
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  write_hex_lower(bytes, out);
  return out;
}

}  // namespace orsellan
