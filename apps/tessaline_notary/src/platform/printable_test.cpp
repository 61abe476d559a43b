// Control characters written out, every other byte kept.
#include "platform/printable.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Printable, WritesOutControlCharactersAndKeepsTheRest) {
  // The length 8 keeps the zero byte, at which a plain literal would end. The literal is split
  // after \x9B because the hex escape would otherwise take in the 2. U+00A0 lies just past the C1
  // range and is kept; the last case ends on a lone 0xC2.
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

TEST(Printable, CutsLogSigningKeysGivenWherePathsBelong) {
  // The keys here end at a quote, at a space and at the end of the text. The second case holds
  // two, so the search must go on after the first cut.
  const std::pair<std::string, std::string> cases[] = {
      {"cannot read log key 'PRIVATE+KEY+ex.org/log+97234789+AeujH8x=': no such file",
       "cannot read log key 'PRIVATE+KEY+\xE2\x80\xA6': no such file"},
      {"error: unexpected argument PRIVATE+KEY+a+1+b found\nmore PRIVATE+KEY+c+2+d",
       "error: unexpected argument PRIVATE+KEY+\xE2\x80\xA6 found\nmore PRIVATE+KEY+\xE2\x80\xA6"},
      {"a verifier key ex.org/log+97234789+AeujH8x= stays", "a verifier key ex.org/log+97234789+AeujH8x= stays"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(without_log_keys(text), shown) << text;
}

}  // namespace
}  // namespace tessaline
