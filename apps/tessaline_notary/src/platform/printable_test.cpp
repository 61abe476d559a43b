// Control characters written out, every other byte kept.
#include "platform/printable.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Printable, WritesOutControlCharactersAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, \xE2\x82\xB9 5 and C:\\folder", "plain text, \xE2\x82\xB9 5 and C:\\folder"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {"\x1b[2KVerification: OK", "\\x1b[2KVerification: OK"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"csi \xC2\x9B" "2K, nel \xC2\x85, nbsp \xC2\xA0", "csi \\u009b2K, nel \\u0085, nbsp \xC2\xA0"},
      {"cut \xC2", "cut \xC2"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << text;
}

}  // namespace
}  // namespace tessaline
