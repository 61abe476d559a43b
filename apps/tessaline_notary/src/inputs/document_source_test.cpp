// Record text's tests: byte order marks and UTF-16 read as the same text, broken UTF-16 refused.
#include "inputs/document_source.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// The same text must come out of plain bytes, UTF-8 with a mark, and UTF-16 in either byte order;
// empty input stays empty. The UTF-16 strings are built with explicit lengths because they contain
// zero bytes, at which a plain literal would end.
TEST(RecordText, ByteOrderMarksAndUtf16AreReadAsTheSameText) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"{\"a\":\"\xE2\x82\xB9\"}", "{\"a\":\"\xE2\x82\xB9\"}"},
      {"\xEF\xBB\xBF{}", "{}"},
      {std::string("\xFF\xFE{\0}\0", 6), "{}"},
      {std::string("\xFE\xFF\0{\0}", 6), "{}"},
      {std::string("\xFF\xFE\xB9\x20\x3D\xD8\x00\xDE", 8), "\xE2\x82\xB9\xF0\x9F\x98\x80"},  // U+20B9, U+1F600
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto text = record_text(c.bytes, "r");
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  // One case each: an odd byte count, a high surrogate followed by an ordinary character, and a
  // low surrogate on its own.
  for (const std::string& broken : {std::string("\xFF\xFE{", 3), std::string("\xFF\xFE\x3D\xD8{\0", 6),
                                   std::string("\xFE\xFF\xDE\x00", 4)}) {
    const auto text = record_text(broken, "r.json");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "record 'r.json' starts as UTF-16 but is not UTF-16");
  }
}

}  // namespace
}  // namespace tessaline
