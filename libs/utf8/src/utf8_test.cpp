#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 {
namespace {

struct Case {
  std::string bytes;
  Status status;
  char32_t code_point;  // Ok only
  std::size_t length;
};

// The edges of each length and of each rule, with the byte a fault is named at.
const Case kCases[] = {
    {std::string(1, '\0'), Status::Ok, 0x00, 1},
    {"\x7f", Status::Ok, 0x7f, 1},
    {"\xc2\x80", Status::Ok, 0x80, 2},
    {"\xc3\xa9", Status::Ok, 0xe9, 2},
    {"\xdf\xbf", Status::Ok, 0x7ff, 2},
    {"\xe0\xa0\x80", Status::Ok, 0x800, 3},
    {"\xe2\x82\xb9", Status::Ok, 0x20b9, 3},
    {"\xed\x9f\xbf", Status::Ok, 0xd7ff, 3},
    {"\xee\x80\x80", Status::Ok, 0xe000, 3},
    {"\xef\xbf\xbf", Status::Ok, 0xffff, 3},
    {"\xf0\x90\x80\x80", Status::Ok, 0x10000, 4},
    {"\xf0\x9f\x98\x80", Status::Ok, 0x1f600, 4},
    {"\xf4\x8f\xbf\xbf", Status::Ok, 0x10ffff, 4},
    {"\xc3\xa9x", Status::Ok, 0xe9, 2},  // stops at the character's end
    // Overlong forms.
    {"\xc0\x80", Status::Invalid, 0, 0},
    {"\xc1\xbf", Status::Invalid, 0, 0},
    {"\xe0\x80\x80", Status::Invalid, 0, 1},
    {"\xe0\x9f\xbf", Status::Invalid, 0, 1},
    {"\xf0\x80\x80\x80", Status::Invalid, 0, 1},
    {"\xf0\x8f\xbf\xbf", Status::Invalid, 0, 1},
    // Surrogates.
    {"\xed\xa0\x80", Status::Invalid, 0, 1},
    {"\xed\xbf\xbf", Status::Invalid, 0, 1},
    // Above U+10FFFF.
    {"\xf4\x90\x80\x80", Status::Invalid, 0, 1},
    {"\xf5\x80\x80\x80", Status::Invalid, 0, 0},
    {"\xff", Status::Invalid, 0, 0},
    // A continuation byte where a character must begin, and a missing one.
    {"\x80", Status::Invalid, 0, 0},
    {"\xbf", Status::Invalid, 0, 0},
    {"\xc3(", Status::Invalid, 0, 1},
    {"\xe2\x82(", Status::Invalid, 0, 2},
    {"\xf0\x9f\x98\xc3", Status::Invalid, 0, 3},
    // Cut short by the end of the bytes.
    {"\xc3", Status::Truncated, 0, 1},
    {"\xe2\x82", Status::Truncated, 0, 2},
    {"\xf0\x9f\x98", Status::Truncated, 0, 3},
    {"\xe0", Status::Truncated, 0, 1},
};

TEST(Utf8, DecodeOneCharacter) {
  for (const Case& c : kCases) {
    // Behind a prefix, so that decoding starts at a position other than 0.
    const std::string text = "ab" + c.bytes;
    const Decoded d = decode(text, 2);
    EXPECT_EQ(d.status, c.status) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid(c.bytes), c.status == Status::Ok) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, DecodeReadsNothingPastTheView) {
  const std::string whole = "\xe2\x82\xb9";
  const Decoded d = decode(std::string_view(whole).substr(0, 2), 0);
  EXPECT_EQ(d.status, Status::Truncated);
  EXPECT_EQ(d.length, 2u);
}

TEST(Utf8, IsValidOnTexts) {
  for (const char* ok : {"", "ascii", "caf\xc3\xa9 \xe2\x82\xb9 \xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(is_valid(ok)) << ok;
  }
  for (const char* bad : {"abc\xff", "\xc3\xa9\xc3", "x\xed\xa0\x80y", "\xe2\x82\xb9\xe2\x82"}) {
    EXPECT_FALSE(is_valid(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp == 0xd800) cp = 0xe000;
    std::string bytes;
    append(bytes, cp);
    const Decoded d = decode(bytes, 0);
    ASSERT_EQ(d.status, Status::Ok) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(d.code_point, cp);
    ASSERT_EQ(d.length, bytes.size());
    ASSERT_EQ(sequence_length(static_cast<unsigned char>(bytes[0])), bytes.size());
  }
}

}  // namespace
}  // namespace utf8
