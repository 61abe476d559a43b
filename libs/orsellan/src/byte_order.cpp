/*
 * Appends a 64-bit number to a string as exactly eight bytes, lowest or highest first, whatever
 * the machine's own byte order.
 */
#include "orsellan/byte_order.h"

namespace orsellan {

void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_u64_be(std::string& out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace orsellan
