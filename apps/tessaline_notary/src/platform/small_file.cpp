// Small files read whole (see small_file.h).
#include "platform/small_file.h"

#include "platform/platform.h"

namespace tessaline {

std::expected<SmallFile, std::string> read_small_file(const std::string& path, std::size_t largest) {
  SmallFile file;
  if (auto error = read_blocks(
          path,
          [&](std::string_view block) {
            // Takes at most one byte over the limit: with a largest of 10 and 8 bytes held, 3 more
            // fit. That eleventh byte is what tells a too large file from one of exactly 10.
            file.bytes.append(block.substr(0, largest + 1 - file.bytes.size()));
            return file.bytes.size() <= largest;
          },
          Accept::RegularFile)) {
    return std::unexpected(*error);
  }
  file.too_large = file.bytes.size() > largest;
  return file;
}

}  // namespace tessaline
