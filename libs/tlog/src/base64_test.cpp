// Base64 as the log's texts carry hashes: the standard vectors, and only the
// one text base64_encode writes for some bytes read back.
#include "base64.h"

#include <gtest/gtest.h>

namespace tlog {
namespace {

TEST(TlogBase64, TheStandardVectorsBothWays) {
  // The last two rows have high-bit bytes and reach "/" and "+"; the explicit length 3 keeps the
  // trailing zero byte.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {std::string("\xFB\xFF", 2), "+/8="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(TlogBase64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Suffixes of 0 to 256 bytes end in groups of one, two and three bytes, so both paddings and
  // none occur.
  for (std::size_t length = 0; length <= bytes.size(); length += 1) {
    const std::string piece = bytes.substr(bytes.size() - length);
    EXPECT_EQ(base64_decode(base64_encode(piece)), piece) << length;
  }
}

TEST(TlogBase64, RefusesEverythingItWouldNotWrite) {
  // "Zh==" has valid characters and length, but h is 33, binary 100001, whose low four bits fall
  // past the only byte, "f", already spelled "Zg==".
  for (const char* text : {"Zg=", "Zg", "Zm9v\n", " Zm9v", "Zm=v", "Zh==", "Zm9=", "Z===", "====", "Zm9v-_==",
                           "Zm9vYg==Zm9v", "Zm8=Zm8=", "Zm9v\r"}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  // The explicit length carries the zero byte to the alphabet lookup; as a C string the text would
  // stop at "Zm" and fail on length.
  EXPECT_FALSE(base64_decode(std::string_view("Zm\0v", 4)).has_value());
}

}  // namespace
}  // namespace tlog
