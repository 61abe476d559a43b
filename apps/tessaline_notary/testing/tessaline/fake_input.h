// A fake standard input for the bridge's line reading tests: it hands out at most
// `chunk` bytes per read, and can fail once the input is used up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "bridge/line_reader.h"

namespace tessaline {

class FakeInput {
 public:
  FakeInput(std::string text, std::size_t chunk, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}

  // A read function for a LineReader; the fake must outlive the reader.
  LineReader::ReadFn reader() {
    return [this](char* buffer, std::size_t capacity, std::string& error) { return read(buffer, capacity, error); };
  }

 private:
  std::size_t read(char* buffer, std::size_t capacity, std::string& error) {
    if (at_ == text_.size() && fail_at_end_) {
      error = "Input/output error";
      return 0;
    }
    const std::size_t n = std::min({capacity, chunk_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

  std::string text_;
  std::size_t at_ = 0;
  std::size_t chunk_;
  bool fail_at_end_;
};

}  // namespace tessaline
