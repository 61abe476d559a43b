// A fake standard input for the line reading tests: it hands out at most
// `chunk` bytes per read, and can fail once the input is used up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace tessaline::fake_input {

inline std::string text;
inline std::size_t at = 0;
inline std::size_t chunk = 1;
inline bool fail_at_end = false;

inline void reset(std::string input, std::size_t chunk_size, bool fail = false) {
  text = std::move(input);
  at = 0;
  chunk = chunk_size;
  fail_at_end = fail;
}

inline std::size_t read(char* buffer, std::size_t capacity, std::string& error) {
  if (at == text.size() && fail_at_end) {
    error = "Input/output error";
    return 0;
  }
  const std::size_t n = std::min({capacity, chunk, text.size() - at});
  std::memcpy(buffer, text.data() + at, n);
  at += n;
  return n;
}

}  // namespace tessaline::fake_input
