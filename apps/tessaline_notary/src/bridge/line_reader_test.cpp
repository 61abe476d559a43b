// The line reader's tests: lines whatever the read sizes, long lines in parts, read failures.
#include "bridge/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tessaline/fake_input.h"

namespace tessaline {
namespace {

// Every line, a long one put together from its parts, none of which may be
// longer than the buffer can hold without growing past long_line + block.
std::vector<std::string> all_lines(const std::string& input, std::size_t chunk, std::size_t block,
                                   std::size_t long_line = std::numeric_limits<std::size_t>::max()) {
  FakeInput fake(input, chunk);
  LineReader reader(fake.reader(), block, long_line);
  std::vector<std::string> lines;
  for (;;) {
    const auto next = reader.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value()) return lines;
    // Copied at once, because next_part() may overwrite the bytes this view points to.
    std::string line((*next)->text);
    for (bool complete = (*next)->complete; !complete;) {
      const auto part = reader.next_part();
      EXPECT_TRUE(part.has_value());
      if (!part) return lines;
      // The buffer doubles only while an unfinished line within the limit fills it. With block
      // 4096 and limit 5000 it grows once, to 8192, which is under 2 * 5000. With the default
      // limit no part ever comes, so the product is not computed.
      EXPECT_LE(part->text.size(), 2 * std::max(block, long_line));
      line.append(part->text);
      complete = part->complete;
    }
    lines.push_back(std::move(line));
  }
}

TEST(LineReader, SplitsLinesWhateverTheReadSizes) {
  const std::string long_line(100000, 'x');
  // Covers an empty line, a carriage return that must stay in the text, and a last line without a
  // line feed.
  const std::string input = "a\n\nbc\r\n" + long_line + "\nlast";
  const std::vector<std::string> expected = {"a", "", "bc\r", long_line, "last"};
  for (std::size_t chunk : {1u, 2u, 7u, 4096u, 1u << 20}) {
    // A block of 1 makes the buffer double up to 131072 bytes to hold the long line.
    for (std::size_t block : {1u, 16u, 65536u}) {
      EXPECT_EQ(all_lines(input, chunk, block), expected) << chunk << "/" << block;
    }
  }
  EXPECT_EQ(all_lines("", 10, 16), std::vector<std::string>{});
  EXPECT_EQ(all_lines("\n", 10, 16), std::vector<std::string>{""});
}

TEST(LineReader, LongLinesComeInPartsAndTheNextLineIsWhole) {
  const std::string long_line(100000, 'x');
  // The input ends inside a long line, so its last part is marked by the end of input and not by a
  // line feed.
  const std::string input = "a\n" + long_line + "\nshort\n" + long_line + "\n" + long_line;
  const std::vector<std::string> expected = {"a", long_line, "short", long_line, long_line};
  for (std::size_t chunk : {1u, 7u, 4096u, 1u << 20}) {
    // With a limit of 0 even "a" is split when its line feed has not been read yet.
    for (std::size_t long_line_limit : {0u, 10u, 5000u}) {
      EXPECT_EQ(all_lines(input, chunk, 4096, long_line_limit), expected) << chunk << "/" << long_line_limit;
    }
  }
}

TEST(LineReader, ReadFailureIsReportedAfterTheLinesBeforeIt) {
  FakeInput fake("one\ntwo", 100, true);
  LineReader reader(fake.reader(), 16);
  EXPECT_EQ(reader.next().value().value().text, "one");
  // "two" has no line feed and the input failed instead of ending, so the error is returned and
  // not the unfinished line.
  const auto failed = reader.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Input/output error");
}

}  // namespace
}  // namespace tessaline
