// Reads standard input in large blocks and hands out one line at a time. A
// line is handed out as a view into the buffer, valid until the next call. A
// line longer than the long-line limit is handed out in parts, so that it is
// never held whole.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

class LineReader {
 public:
  // Reads into buffer; returns the number of bytes read (0 at end of input)
  // or sets error. Called once per block, so its indirection costs nothing.
  using ReadFn = std::function<std::size_t(char* buffer, std::size_t capacity, std::string& error)>;

  struct Line {
    std::string_view text;  // without the line feed
    bool complete = true;   // false: a first part; next_part() gives the rest
  };

  // read returns the number of bytes read (0 at end of input) or sets error.
  explicit LineReader(ReadFn read, std::size_t block = std::size_t{1} << 16,
                      std::size_t long_line = std::numeric_limits<std::size_t>::max());
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; nothing at end of input; the system's error text when
  // reading failed. A last line without a line feed is handed out like any
  // other. A line longer than long_line comes as an incomplete first part of
  // more than long_line bytes.
  std::expected<std::optional<Line>, std::string> next();

  // Whether next() can hand out a line (or the end of input) from what was
  // already read, without waiting for more input.
  bool line_ready();

  // The next part of the line whose first part next() handed out; the part
  // marked complete (possibly empty) is its last.
  std::expected<Line, std::string> next_part();

 private:
  bool fill(std::string& error);

  ReadFn read_;
  std::size_t long_line_;
  char* data_ = nullptr;  // malloc'd: realloc of a large block remaps pages instead of copying
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool at_end_ = false;
};

}  // namespace tessaline
