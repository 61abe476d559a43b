/*
 * Checks read() from two sides: texts it must refuse with an exact description and column, and
 * texts whose kinds and values must come out exactly. The first tests read whole texts against
 * fixed answers or strtod, then generated values go through to_string() and back. The StreamReader
 * tests cut texts into pieces and use the whole read as reference, so a mistake common to both
 * ways of reading shows only in the earlier tests. Received collects strings past the threshold;
 * its indexes become their ids.
 */
#include "jsonline/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "jsonline/pieces.h"
#include "jsonline/samples.h"
#include "jsonline/writer.h"

namespace jsonline {
namespace {

TEST(Reader, FaultDescriptionsAndColumns) {
  for (const FaultCase& c : kFaults) {
    const auto r = read(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().description, c.description) << c.input;
    EXPECT_EQ(r.error().column, c.column) << c.input;
    EXPECT_EQ(r.error().line, 1u);
  }
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(Reader, NestingLimitIs128) {
  EXPECT_TRUE(read(nested(128, '[', ']')).has_value());
  const auto deep = read(nested(129, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
  // Columns count from one: 128 brackets are accepted, and the fault lies at the 129th, which
  // opens one level too many.
  EXPECT_EQ(deep.error().column, 129u);

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_TRUE(read(objects + "1" + std::string(128, '}')).has_value());
  // One array around the 128 objects makes 129 levels, so arrays and objects draw on the same
  // count. The scalar inside adds no level, or the line before would fail.
  EXPECT_EQ(read("[" + objects + "1" + std::string(128, '}') + "]").error().description,
            "recursion limit exceeded");
}

TEST(Reader, NumbersAtTheEdges) {
  const auto u = read("18446744073709551615");
  ASSERT_EQ(u->kind(), Value::Kind::Unsigned);
  EXPECT_EQ(u->as_unsigned(), std::numeric_limits<std::uint64_t>::max());

  // 2^64, one past the largest unsigned value, becomes a double instead of wrapping or failing; as
  // a power of two it is held exactly, so plain equality works.
  const auto above = read("18446744073709551616");
  ASSERT_EQ(above->kind(), Value::Kind::Double);
  EXPECT_EQ(above->as_double(), 18446744073709551616.0);

  const auto min = read("-9223372036854775808");
  ASSERT_EQ(min->kind(), Value::Kind::Signed);
  EXPECT_EQ(min->as_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read("-9223372036854775809")->kind(), Value::Kind::Double);
  EXPECT_EQ(read("-1")->as_signed(), -1);

  // An integer has no negative zero, so even the integer-looking -0 must come back as a double to
  // keep its sign; == cannot tell the two zeros apart, hence signbit.
  for (const char* zero : {"-0", "-0.0"}) {
    const auto z = read(zero);
    ASSERT_EQ(z->kind(), Value::Kind::Double) << zero;
    EXPECT_TRUE(std::signbit(z->as_double())) << zero;
  }
  EXPECT_EQ(read("0")->kind(), Value::Kind::Unsigned);
  EXPECT_EQ(read("1.5e-400")->as_double(), 0.0);
  EXPECT_EQ(read("2.5E+2")->as_double(), 250.0);
  EXPECT_EQ(read("1e2")->kind(), Value::Kind::Double);
}

// Every number that is not an exact integer is what strtod makes of its whole
// token, correctly rounded; beyond the doubles it is a fault, below them a zero.
TEST(Reader, NumbersConvertAsStrtodConvertsTheWholeToken) {
  const std::string zeros(1500, '0');
  // 2.4e-324 and 2.5e-324 lie on either side of half the smallest subnormal, about 2.47e-324: the
  // first rounds to zero, the second up to that subnormal. 9007199254740993 is 2^53 + 1, halfway
  // between two doubles, and the tie goes to the even one, 9007199254740992.
  std::vector<std::string> tokens = {
      "0.1", "-2.5e-3", "1e23", "8.98846567431158e307", "2.2250738585072011e-308", "4.9e-324", "2.4e-324",
      "2.5e-324", "-1e-400", "0." + zeros + "1", "9007199254740993e0", "9007199254740993" + zeros.substr(0, 5) + "1",
      "123456789012345678901234567890", "-0.0e-99999999999999999999999", "1e00000000000000000000000000000002",
      // Just below the largest double's halfway point to the next, and at it.
      "1797693134862315807937289714053034150799341327710" + zeros.substr(0, 259),
      "1797693134862315807937289714053034150799341327711" + zeros.substr(0, 259), "1e309", "-1e309",
  };
  std::uint64_t state = 0x853c49e6748fea9bull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 5000; ++i) {  // mantissas of up to 40 digits, exponents around the doubles' range
    std::string digits = std::to_string(1 + next() % 9);
    for (std::uint64_t n = next() % 40; n > 0; --n) digits += static_cast<char>('0' + next() % 10);
    const std::size_t point = next() % (digits.size() + 1);
    // With digits 12345, a point of 2 gives 12.345 and 5 gives 12345; a point of 0 keeps only the
    // 1, since a JSON number may not start with its decimal point.
    std::string token = (next() & 1 ? "-" : "") + digits.substr(0, point > 0 ? point : 1);
    if (point > 0 && point < digits.size()) token += "." + digits.substr(point);
    tokens.push_back(token + "e" + std::to_string(static_cast<int>(next() % 700) - 350));
  }
  for (const std::string& token : tokens) {
    const double expected = std::strtod(token.c_str(), nullptr);
    const auto v = read(token);
    if (std::isinf(expected)) {
      ASSERT_FALSE(v.has_value()) << token;
      EXPECT_EQ(v.error().description, "number out of range") << token;
      EXPECT_EQ(v.error().column, token.size()) << token;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << token;
    ASSERT_EQ(v->kind(), Value::Kind::Double) << token;
    // Bits are compared because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_double()), std::bit_cast<std::uint64_t>(expected)) << token;
  }
}

TEST(Reader, StringsEscapesAndSurrogates) {
  const auto v = read(R"("a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\u20b9\uD83D\uDE00 z")");
  ASSERT_TRUE(v.has_value());
  // The length is given because the text holds a NUL after twelve bytes, where a plain C string
  // would end. The escaped pair D83D DE00 must join into one four-byte character, f0 9f 98 80.
  EXPECT_EQ(v->as_string(), std::string("a\"b\\c/d\b\f\n\r\t\0\xc3\xa9\xe2\x82\xb9\xf0\x9f\x98\x80 z", 24));
  EXPECT_EQ(read("\"h\xc3\xa9llo \xf0\x9f\x98\x80\"")->as_string(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
}

TEST(Reader, LongStringIsBorrowedWithoutCopy) {
  const std::string line = "{\"document\":\"" + std::string(1 << 20, 'x') + "\"}";
  const auto v = read(line, Strings::Borrow);
  ASSERT_TRUE(v.has_value());
  const std::string_view s = v->find("document")->as_string();
  EXPECT_EQ(s.size(), 1u << 20);
  // The opening brace, the quoted name, the colon and the quote take 13 bytes, so equal pointers
  // prove that the view lies in line itself; line must therefore outlive v.
  EXPECT_EQ(s.data(), line.data() + 13);
}

TEST(Reader, ObjectsKeepLastDuplicateAndWhitespace) {
  const auto v = read(" \t\r\n{\"b\":1,\"a\":[true,false,null],\"b\":2} \r\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("b")->as_unsigned(), 2u);
  EXPECT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(to_string(*v), "{\"a\":[true,false,null],\"b\":2}");

  // Small objects and large ones are sorted differently; both keep the last.
  for (int members : {5, 40}) {
    // For 5 members the names run from k5 to k1 with values 0 to 4, then k1 and k2 come again.
    // That gives 7 members, or 42 in the larger case, on either side of the 16 where
    // from_members() changes its sort.
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(members - i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"last\",\"k2\":\"last\"}";
    const auto o = read(text);
    ASSERT_TRUE(o.has_value()) << text;
    EXPECT_EQ(o->as_object().size(), static_cast<std::size_t>(members));
    EXPECT_EQ(o->find("k1")->as_string(), "last");
    EXPECT_EQ(o->find("k2")->as_string(), "last");
    // Names count down while values count up, so k3 holds members - 3, which is 2 or 37.
    EXPECT_EQ(o->find("k3")->as_unsigned(), static_cast<std::uint64_t>(members - 3));
    std::string previous;
    for (const auto& [name, value] : o->as_object()) {
      EXPECT_LT(previous, name);
      previous = name;
    }
  }
}

TEST(RoundTrip, WrittenValuesReadBackTheSame) {
  Generator g(0x9e3779b97f4a7c15ull);
  for (int i = 0; i < 2000; ++i) {
    const Value v = g.value(0);
    const std::string text = to_string(v);
    const auto back = read(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().description;
    EXPECT_TRUE(back->same_as(v)) << text;
    EXPECT_EQ(to_string(*back), text);
  }
}

// Keeps what it is given, to compare with what a whole read decodes.
class Received final : public LongStrings {
 public:
  // Each string needs begin() first, because append() adds to the last entry.
  void begin() override { strings.emplace_back(); }
  void append(std::string_view bytes) override { strings.back().append(bytes); }
  std::uint64_t end() override { return strings.size() - 1; }
  std::vector<std::string> strings;
};

TEST(StreamReader, PiecesOfEverySizeReadLikeTheWholeText) {
  std::vector<std::string> texts;
  for (const FaultCase& c : kFaults) texts.push_back(c.input);
  Generator g(0x2545f4914f6cdd1dull);
  for (int i = 0; i < 300; ++i) texts.push_back(" " + to_string(g.value(0)) + "\r\n");
  texts.push_back(R"({"a":"x\u00e9\uD83D\uDE00y","b":[1e5,-0,18446744073709551615,-9223372036854775808]})");
  texts.push_back(nested(129, '[', ']'));
  for (const std::string& text : texts) {
    const auto whole = read(text);
    for (std::size_t size : {1, 2, 3, 5, 7, 64}) {
      Pieces pieces(text, size);
      Received received;
      // The threshold of 2^20 bytes is meant to be out of reach, so that no string goes to the
      // receiver.
      const auto streamed = read(pieces, received, 1 << 20);
      ASSERT_EQ(streamed.has_value(), whole.has_value()) << text << " in pieces of " << size;
      if (whole) {
        EXPECT_TRUE(streamed->same_as(*whole)) << text << " in pieces of " << size;
      } else {
        EXPECT_EQ(streamed.error().description, whole.error().description) << text << " in pieces of " << size;
        EXPECT_EQ(streamed.error().column, whole.error().column) << text << " in pieces of " << size;
      }
      EXPECT_TRUE(received.strings.empty());
    }
  }
}

TEST(StreamReader, StringsBeyondTheThresholdGoToTheReceiver) {
  const std::string text = R"({"id":"0123456789","doc":"ab\ncd\u00e9)" + std::string(100, 'x') +
                           "\\n\\u00e9\\\"" + std::string(50, 'y') + "\xe2\x82\xb9\", \"tail\":\"01234567890\",\"a long member name\":1}";
  const auto whole = read(text);
  ASSERT_TRUE(whole.has_value());
  for (std::size_t size : {1, 3, 16, 4096}) {
    Pieces pieces(text, size);
    Received received;
    const auto streamed = read(pieces, received, 10);
    ASSERT_TRUE(streamed.has_value()) << size;
    EXPECT_EQ(streamed->find("id")->as_string(), "0123456789");  // exactly the threshold: kept
    const Value* doc = streamed->find("doc");
    ASSERT_TRUE(doc->is_long_string());
    const Value* tail = streamed->find("tail");
    ASSERT_TRUE(tail->is_long_string());
    ASSERT_EQ(received.strings.size(), 2u);
    EXPECT_EQ(received.strings[doc->long_string_id()], whole->find("doc")->as_string());
    // The length counts decoded bytes: 5 for ab, newline and cd, 2 for the accented letter, 100
    // for the x run, 4 for the next three escapes, 50 for the y run and 3 for the last character,
    // 164 in all.
    EXPECT_EQ(doc->long_string_length(), whole->find("doc")->as_string().size());
    EXPECT_EQ(received.strings[tail->long_string_id()], "01234567890");
    // This name has 18 bytes, past the threshold of 10, yet it stays in the value; only string
    // values go to the receiver.
    EXPECT_EQ(streamed->find("a long member name")->as_unsigned(), 1u);
    EXPECT_THROW(to_string(*streamed), std::logic_error);
  }
}

}  // namespace
}  // namespace jsonline
