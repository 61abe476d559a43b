// What a bridge input line holds as text: whether it is blank (only Unicode
// white space), where its text begins, and a long line read in parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "jsonline/reader.h"
#include "line_reader.h"

namespace tessaline {

// Empty, or nothing but Unicode white space. Stops at the first other byte,
// so a request line is recognised at once whatever its length.
bool is_blank(std::string_view line);

// Where a line's text begins: its first character that is not white space
// (or not UTF-8). npos when all of `bytes` is white space, or when they end
// inside a character that may still be white space.
std::size_t text_start(std::string_view bytes);

// Hands out `head`, then the rest of the line.
class HeadThenRest final : public jsonline::Source {
 public:
  HeadThenRest(std::string_view head, jsonline::Source& rest) : head_(head), rest_(rest) {}
  std::string_view next() override;

 private:
  std::string_view head_;
  jsonline::Source& rest_;
};

// The parts of a long line from the line reader, as one text: without the
// line's final CR, ended by a read failure (kept for the caller).
class LineParts final : public jsonline::Source {
 public:
  LineParts(LineReader& input, std::string_view first) : input_(input), first_(first) {}

  std::string_view next() override;
  // Reads to the end of the line, so that the next line starts where it should.
  void finish();
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool fetch(LineReader::Line& part);

  LineReader& input_;
  std::string_view first_;
  bool first_taken_ = false;
  std::optional<LineReader::Line> pending_;
  bool held_cr_ = false;
  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace tessaline
