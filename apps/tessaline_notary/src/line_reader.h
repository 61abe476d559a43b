// Reads standard input in large blocks and hands out one line at a time,
// however long. A line is handed out as a view into the buffer, valid until
// the next call.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

class LineReader {
 public:
  using ReadFn = std::size_t (*)(char* buffer, std::size_t capacity, std::string& error);

  // read returns the number of bytes read (0 at end of input) or sets error.
  explicit LineReader(ReadFn read, std::size_t block = std::size_t{1} << 16);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; nothing at end of input; the
  // system's error text when reading failed. A last line without a line feed
  // is handed out like any other.
  std::expected<std::optional<std::string_view>, std::string> next();

 private:
  bool fill(std::string& error);

  ReadFn read_;
  char* data_ = nullptr;  // malloc'd: realloc of a large block remaps pages instead of copying
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool at_end_ = false;
};

}  // namespace tessaline
