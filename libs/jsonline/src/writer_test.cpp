/*
 * Pins the exact text to_string gives for a Value: the order of members and the absence of spaces,
 * which characters of a string are escaped, and how numbers are spelled. The tests compare whole
 * outputs byte for byte, so any change of format shows here.
 */
#include "jsonline/writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace jsonline {
namespace {

TEST(Writer, MembersInByteOrderCompact) {
  Object o;
  o.insert_or_assign("jsonrpc", Value::string("2.0"));
  o.insert_or_assign("id", Value::unsigned_integer(1));
  // Sorts last only if bytes compare as unsigned; as signed chars, c3 would be negative and come
  // before Z.
  o.insert_or_assign("\xc3\xa9", Value::null());
  o.insert_or_assign("Z", Value::array({Value::boolean(true), Value::signed_integer(-5)}));
  EXPECT_EQ(to_string(Value::object(std::move(o))),
            "{\"Z\":[true,-5],\"id\":1,\"jsonrpc\":\"2.0\",\"\xc3\xa9\":null}");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControls) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(to_string(Value::string(all)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(to_string(Value::string("a\"b\\c/d\x7f\xe2\x82\xb9")), "\"a\\\"b\\\\c/d\x7f\xe2\x82\xb9\"");
}

TEST(Writer, Numbers) {
  // Whole doubles keep a ".0", which tells 100.0 from the integer 100. The pairs around 1e16 and
  // 1e-6 pin where exponent form starts. JSON has no infinity, hence null.
  const std::pair<double, const char*> doubles[] = {
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : doubles) EXPECT_EQ(to_string(Value::number(d)), text) << text;
  EXPECT_EQ(to_string(Value::unsigned_integer(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(to_string(Value::signed_integer(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

}  // namespace
}  // namespace jsonline
