#include "line_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_input_test.h"

namespace tessaline {
namespace {

// Reads every line of `input` as the bridge reads a long one: in parts,
// through LineParts, whatever the read sizes.
std::vector<std::string> lines_in_parts(const std::string& input, std::size_t chunk) {
  FakeInput fake(input, chunk);
  LineReader reader(fake.reader(), 4, 0);  // every non-empty line is long
  std::vector<std::string> lines;
  for (;;) {
    const auto next = reader.next();
    if (!next || !next->has_value()) return lines;
    if ((*next)->complete) {  // a short line: the bridge drops its final CR itself
      std::string_view text = (*next)->text;
      if (text.ends_with('\r')) text.remove_suffix(1);
      lines.emplace_back(text);
      continue;
    }
    LineParts parts(reader, (*next)->text);
    std::string line;
    for (std::string_view piece = parts.next(); !piece.empty(); piece = parts.next()) line.append(piece);
    parts.finish();
    EXPECT_FALSE(parts.error().has_value());
    lines.push_back(line);
  }
}

TEST(LineParts, DropOnlyTheLineFinalCarriageReturnWhereverTheReadsEnd) {
  const std::string input = "ab\r\ncd\r\r\n\rx\ry\r\nlast\r";
  const std::vector<std::string> expected = {"ab", "cd\r", "\rx\ry", "last"};
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 64u}) {
    EXPECT_EQ(lines_in_parts(input, chunk), expected) << chunk;
  }
}

TEST(LineParts, ReadFailureEndsTheLineAndIsKept) {
  FakeInput fake("abcdefgh", 3, true);
  LineReader reader(fake.reader(), 4, 0);
  const auto first = reader.next();
  ASSERT_TRUE(first && first->has_value());
  LineParts parts(reader, (*first)->text);
  std::string line;
  for (std::string_view piece = parts.next(); !piece.empty(); piece = parts.next()) line.append(piece);
  EXPECT_EQ(line, "abcdefgh");
  EXPECT_EQ(parts.error(), "Input/output error");
}

TEST(LineText, BlankAndWhereTextStarts) {
  struct Case {
    std::string bytes;
    bool blank;
    std::size_t start;
  };
  const std::size_t none = std::string_view::npos;
  const Case cases[] = {
      {"", true, none},
      {" \t\r\v\f", true, none},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", true, none},
      {"  {}", false, 2},
      {"\xc2\xa0x", false, 2},
      {"\xff  ", false, 0},
      {"\xe3\x80", false, none},      // cut inside what may be U+3000: undecided
      {"\xe3\x80\x80\xe3", false, none},
      {" \xc3(xyz", false, 1},        // not UTF-8: text
      {" \xc3(", false, 1},
      {"\xe0\x80\xa0", false, 0},     // U+0020 in an overlong form: not UTF-8, so text
      {" \xed\xa0", false, 1},        // can only become a surrogate: text at once
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_blank(c.bytes), c.blank) << c.bytes;
    EXPECT_EQ(text_start(c.bytes), c.start) << c.bytes;
  }
}

}  // namespace
}  // namespace tessaline
