// The byte orders the record layouts are written in.
#include "orsellan/byte_order.h"

#include <gtest/gtest.h>

#include <string>

namespace orsellan {
namespace {

TEST(ByteOrder, LittleAndBigEndian) {
  std::string le, be;
  append_u64_le(le, 0x0102030405060708ull);
  append_u64_be(be, 0x0102030405060708ull);
  EXPECT_EQ(le, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(be, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

}  // namespace
}  // namespace orsellan
