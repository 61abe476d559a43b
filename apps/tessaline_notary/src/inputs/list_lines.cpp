// Check lists read line by line as they stream (see list_lines.h).
#include "inputs/list_lines.h"

#include "platform/platform.h"

namespace tessaline {

// Blocks need not end at line ends: "a\nb" followed by "c\n" gives visit(1, "a") and visit(2,
// "bc"). The text handed to visit lies in a buffer that is reused, so it is valid only during the
// call.
orsellan::Result<void> each_list_line(
    const std::string& path, const std::function<orsellan::Result<void>(std::size_t, std::string_view)>& visit) {
  constexpr std::size_t kLongestLine = std::size_t{64} << 10;
  std::string pending;  // the start of a line that the next block goes on with
  std::size_t number = 0;
  orsellan::Result<void> outcome;
  const auto take = [&](std::string_view block) {
    while (!block.empty()) {
      const std::size_t feed = block.find('\n');
      const std::string_view piece = block.substr(0, feed);
      // Checked before appending, so the buffer never grows past the limit.
      if (pending.size() + piece.size() > kLongestLine) {
        outcome = orsellan::fail("list '" + path + "' line " + std::to_string(number + 1) +
                                 ": longer than 64 KiB; a line names a record and a document");
        return false;
      }
      pending.append(piece);
      if (feed == std::string_view::npos) return true;
      // The callback can only say stop, so visit's error is kept in outcome and returned after the
      // read.
      outcome = visit(++number, pending);
      pending.clear();
      if (!outcome) return false;
      block.remove_prefix(feed + 1);
    }
    return true;
  };
  if (auto error = read_blocks(path, take, Accept::RegularFile)) {
    return orsellan::fail("cannot read '" + path + "': " + *error);
  }
  if (!outcome) return outcome;
  // A last line without a line feed still counts; a list ending in one yields no extra empty line.
  if (!pending.empty()) return visit(++number, pending);
  return {};
}

}  // namespace tessaline
