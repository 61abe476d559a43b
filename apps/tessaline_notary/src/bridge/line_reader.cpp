/*
 * Splits a stream of blocks into lines inside one growing buffer, where start_ and end_ bound the
 * bytes not yet handed out. next() and next_part() search those bytes for a line feed and call
 * fill() only when they find none. After next() returns an incomplete line, next_part() must be
 * called until a complete part arrives, or the rest would be taken for a new line.
 */
#include "bridge/line_reader.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tessaline {

LineReader::LineReader(ReadFn read, std::size_t block, std::size_t long_line) : read_(std::move(read)), long_line_(long_line) {
  data_ = static_cast<char*>(std::malloc(block));
  if (data_ == nullptr) throw std::bad_alloc();
  capacity_ = block;
}

LineReader::~LineReader() { std::free(data_); }

// Moves or reallocates the buffer, which is why views handed out earlier stop being valid.
// scanned_ counts from start_ and so survives the move.
bool LineReader::fill(std::string& error) {
  if (start_ > 0) {
    std::memmove(data_, data_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Growing a full buffer leaves room for at least one byte, so a read of 0 can only mean the end
  // of input.
  if (end_ == capacity_) {
    const std::size_t grown = capacity_ * 2;
    char* bigger = static_cast<char*>(std::realloc(data_, grown));
    if (bigger == nullptr) throw std::bad_alloc();
    data_ = bigger;
    capacity_ = grown;
  }
  const std::size_t n = read_(data_ + end_, capacity_ - end_, error);
  if (!error.empty()) return false;
  if (n == 0) at_end_ = true;
  end_ += n;
  return true;
}

std::expected<std::optional<LineReader::Line>, std::string> LineReader::next() {
  for (;;) {
    const char* from = data_ + start_ + scanned_;
    const void* feed = std::memchr(from, '\n', end_ - start_ - scanned_);
    if (feed != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - data_);
      const Line line{std::string_view(data_ + start_, at - start_), true};
      start_ = at + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = end_ - start_;
    if (at_end_) {
      if (start_ == end_) return std::optional<Line>();
      const Line line{std::string_view(data_ + start_, end_ - start_), true};
      start_ = end_;
      scanned_ = 0;
      return line;
    }
    // Only a line whose end has not been read yet is split; one over the limit with its line feed
    // already in the buffer was returned whole above.
    if (end_ - start_ > long_line_) {
      const Line first{std::string_view(data_ + start_, end_ - start_), false};
      start_ = end_;
      scanned_ = 0;
      return first;
    }
    std::string error;
    if (!fill(error)) return std::unexpected(error);
  }
}

bool LineReader::line_ready() {
  if (at_end_) return true;
  const char* from = data_ + start_ + scanned_;
  // A later search starts where this one stopped: at the line feed it found.
  if (const void* feed = std::memchr(from, '\n', end_ - start_ - scanned_)) {
    scanned_ = static_cast<std::size_t>(static_cast<const char*>(feed) - (data_ + start_));
    return true;
  }
  scanned_ = end_ - start_;
  return false;
}

std::expected<LineReader::Line, std::string> LineReader::next_part() {
  for (;;) {
    if (start_ < end_) {
      const void* feed = std::memchr(data_ + start_, '\n', end_ - start_);
      if (feed != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - data_);
        const Line last{std::string_view(data_ + start_, at - start_), true};
        start_ = at + 1;
        return last;
      }
      // Handing out everything empties the buffer, so the next fill() reuses it from the front
      // instead of growing it.
      const Line part{std::string_view(data_ + start_, end_ - start_), false};
      start_ = end_;
      return part;
    }
    if (at_end_) return Line{{}, true};
    std::string error;
    if (!fill(error)) return std::unexpected(error);
  }
}

}  // namespace tessaline
