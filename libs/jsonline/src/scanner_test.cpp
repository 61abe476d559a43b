#include "jsonline/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonline/canonical.h"
#include "jsonline/pieces.h"
#include "jsonline/samples.h"
#include "jsonline/writer.h"

namespace jsonline {
namespace {

constexpr std::size_t kLarge = std::size_t{1} << 30;

// What scanning gives: the value written back (by the canonical writer) or
// the fault, as one text that compares with what read() gives.
std::string scanned(std::string_view text, std::size_t pieces, std::size_t threshold) {
  CanonicalWriter writer(kLarge);
  Pieces source(text, pieces);
  const auto fault = pieces == 0 ? scan(text, writer, threshold) : scan(source, writer, threshold);
  if (fault) return "fault: " + describe(*fault);
  return std::string(writer.text());
}

std::string read_back(std::string_view text) {
  const auto value = read(text);
  return value ? to_string(*value) : "fault: " + describe(value.error());
}

std::vector<std::string> sample_texts() {
  std::vector<std::string> texts;
  for (const FaultCase& c : kFaults) texts.push_back(c.input);
  Generator g(0x5851f42d4c957f2dull);
  for (int i = 0; i < 300; ++i) texts.push_back(" " + to_string(g.value(0)) + "\r\n");
  texts.push_back(R"({"b":[1e5,-0,18446744073709551615,-9223372036854775808,2.50,1E2],"a":"x\u00e9\uD83D\uDE00y","b":0})");
  texts.push_back(std::string(129, '[') + std::string(129, ']'));
  return texts;
}

TEST(Scanner, ReadsLikeTheReaderWholeAndInPieces) {
  for (const std::string& text : sample_texts()) {
    const std::string expected = read_back(text);
    for (std::size_t pieces : {0, 1, 2, 3, 7, 64}) {
      // A small threshold hands long strings and names on in parts; the
      // writer joins them again.
      for (std::size_t threshold : {kLarge, std::size_t{2}}) {
        EXPECT_EQ(scanned(text, pieces, threshold), expected) << text << " in pieces of " << pieces;
      }
    }
  }
}

TEST(Scanner, NumbersOfAnyLengthConvertLikeTheWholeToken) {
  const std::string ones(1500, '1');
  const std::string zeros(1500, '0');
  const std::string texts[] = {
      "1" + zeros,                                 // far beyond the double range
      "0." + zeros + "1",                          // far below it: zero
      "0." + zeros + ones + "e1510",               // digits past the kept ones
      "-" + ones + "." + ones + "e-1400",
      // Halfway between two doubles, then a non-zero digit far beyond it.
      "9007199254740993" + zeros,
      "9007199254740993" + zeros + "1",
      "1797693134862315807937289714053034150799341327710" + zeros.substr(0, 259),  // just below the overflow
      "1797693134862315807937289714053034150799341327711" + zeros.substr(0, 259),  // at it
      "1e00000000000000000000000000000000000000000000000000000002",
      "0e999999999999999999999999999999",
      "-0.0e-99999999999999999999999",
  };
  for (const std::string& text : texts) {
    for (std::size_t pieces : {0, 5}) EXPECT_EQ(scanned(text, pieces, kLarge), read_back(text)) << text;
  }
}

// Records how each string came: whole, or in parts.
class Parts final : public Events {
 public:
  void begin_object() override {}
  void end_object() override {}
  void begin_array() override {}
  void end_array() override {}
  void name(const StringPart& part) override { add("name", part); }
  void string(const StringPart& part) override { add("string", part); }
  void scalar(const Value&) override {}

  std::vector<std::string> log;

 private:
  void add(const char* what, const StringPart& part) {
    log.push_back(std::string(what) + (part.first ? " first" : "") + (part.last ? " last" : "") + " " +
                  std::to_string(part.bytes.size()));
  }
};

TEST(Scanner, StringsLongerThanTheThresholdComeInParts) {
  // Escapes and pieces make the scanner gather strings; it holds at most the
  // threshold before handing them on.
  const std::string text = R"({"0123456789":"ab\ncd\u00e9)" + std::string(100, 'x') + R"(","k":"0123456789"})";
  Pieces pieces(text, 7);
  Parts parts;
  ASSERT_FALSE(scan(pieces, parts, 10).has_value());
  ASSERT_GE(parts.log.size(), 5u);
  EXPECT_EQ(parts.log.front(), "name first last 10");  // exactly the threshold: whole
  EXPECT_EQ(parts.log.back(), "string first last 10");
  EXPECT_EQ(parts.log[parts.log.size() - 2], "name first last 1");
  std::size_t total = 0;
  for (std::size_t i = 1; i + 2 < parts.log.size(); ++i) {
    const std::string& part = parts.log[i];
    EXPECT_EQ(part.starts_with("string first "), i == 1) << part;
    EXPECT_EQ(part.starts_with("string last "), i + 3 == parts.log.size()) << part;
    total += std::stoul(part.substr(part.rfind(' ') + 1));
  }
  EXPECT_LE(std::stoul(parts.log[1].substr(13)), 10u);
  EXPECT_EQ(total, 107u);
}

TEST(CanonicalWriter, DropsAValueLargerThanItsBudget) {
  CanonicalWriter writer(200);
  ASSERT_FALSE(scan(R"({"b":[1,2],"a":"x","b":{"z":1,"y":[]}})", writer, kLarge).has_value());
  EXPECT_EQ(writer.text(), R"({"a":"x","b":{"y":[],"z":1}})");
  EXPECT_FALSE(writer.over_budget());
  std::string ones = "[1";
  for (int i = 0; i < 120; ++i) ones += ",1";
  for (const std::string& text : {ones + "]", "\"" + std::string(300, 'a') + "\"", "{\"" + std::string(300, 'a') + "\":1}",
                                  std::string(120, '[') + std::string(120, ']')}) {
    writer.clear();
    scan(text, writer, kLarge);
    EXPECT_TRUE(writer.over_budget()) << text;
    EXPECT_EQ(writer.text(), "") << text;
  }
}

}  // namespace
}  // namespace jsonline
