// Base64 as records carry their signatures: the standard vectors, and only
// the one text base64_encode writes for some bytes read back.
#include "attest/base64.h"

#include <gtest/gtest.h>

namespace attest {
namespace {

TEST(Base64, TheStandardVectorsBothWays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, RefusesEverythingItWouldNotWrite) {
  for (const char* text : {"Zg=", "Zg", "Zm9v\n", " Zm9v", "Zm=v",
                           "Zh==", "Zm9=", "Z===", "====", "Zm9v-_==", "Zm9vYg==Zm9v", "Zm8=Zm8="}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace attest
