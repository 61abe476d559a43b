// What a bridge input line holds as text: whether it is blank (only Unicode
// white space), whole or in pieces, and a long line read in parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/line_reader.h"
#include "jsonline/reader.h"

namespace tessaline {

// Empty, or nothing but Unicode white space. Stops at the first other byte,
// so a request line is recognised at once whatever its length.
bool is_blank(std::string_view line);

// Passes a line's pieces on and watches whether they are all Unicode white
// space, holding at most a character cut between two pieces.
class BlankWatch final : public jsonline::Source {
 public:
  explicit BlankWatch(jsonline::Source& line) : line_(line) {}
  std::string_view next() override;
  // Reads the rest of the line while it may still be blank; whether all of
  // the line was white space.
  bool rest_is_blank();

 private:
  void look(std::string_view piece);

  jsonline::Source& line_;
  bool blank_ = true;
  bool ended_ = false;
  char pending_[4];  // the first bytes of a character that the next piece ends
  std::size_t pending_size_ = 0;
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
