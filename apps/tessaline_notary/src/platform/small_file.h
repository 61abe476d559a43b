// A small file read whole: a request, a record, a certificate chain. Read no
// further than one byte past the largest size it may have, so that a huge or
// endless file costs nothing, and from a regular file only ("-": standard
// input), as read_blocks refuses anything else.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace tessaline {

struct SmallFile {
  std::string bytes;       // the whole file, when not too_large
  bool too_large = false;  // larger than the size allowed; bytes then hold only its start
};

// The file, or the system's error text (or why it is refused) when it cannot be read.
std::expected<SmallFile, std::string> read_small_file(const std::string& path, std::size_t largest);

}  // namespace tessaline
