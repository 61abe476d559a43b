// Line text's tests: a long line's final carriage return, and blank lines whole or in pieces.
#include "bridge/line_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonline/pieces.h"
#include "tessaline/fake_input.h"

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

TEST(LineText, BlankWholeOrInPieces) {
  const struct {
    std::string bytes;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\r\v\f", true},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xe1\x9a\x80", true},
      {"  {}", false},
      {"\xc2\xa0x", false},
      {"\xff  ", false},
      {"\xe3\x80", false},  // cut inside what may have been U+3000
      {"\xe3\x80\x80\xe3", false},
      {" \xc3(", false},
      {"\xe0\x80\xa0", false},  // U+0020 in an overlong form: not UTF-8
      {"\xe2\x80\x8b", false},  // U+200B is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(c.bytes), c.blank) << c.bytes;
    for (std::size_t size : {1u, 2u, 5u}) {
      jsonline::Pieces pieces(c.bytes, size);
      BlankWatch watch(pieces);
      // The watch passes every piece on unchanged, however far a reader got.
      std::string seen(watch.next());
      const bool blank = watch.rest_is_blank();
      EXPECT_EQ(blank, c.blank) << c.bytes << " in pieces of " << size;
      EXPECT_EQ(seen, c.bytes.substr(0, size));
    }
  }
}

}  // namespace
}  // namespace tessaline
