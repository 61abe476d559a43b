// A strict JSON reader: exactly one value, surrounded only by space, tab, CR
// and LF. Faults carry a fixed description and the 1-based byte column where
// reading stopped (at end of input: the input's length).
//
// Nesting deeper than 128 arrays/objects is "recursion limit exceeded". A
// repeated member keeps its last value. Integers from -2^63 to 2^64-1 stay
// exact; "-0" and every other number are doubles; a number beyond the double
// range is "number out of range". Strings must be UTF-8; "\u" escapes with
// surrogate pairs decode to UTF-8.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "jsonline/value.h"

namespace jsonline {

inline constexpr std::size_t kMaxDepth = 128;

struct ReadError {
  std::string description;  // e.g. "EOF while parsing a list"
  std::size_t line = 1;
  std::size_t column = 0;
};

enum class Strings {
  Copy,    // every string owns its bytes
  Borrow,  // strings without escapes refer into the input, which must outlive the value
};

std::expected<Value, ReadError> read(std::string_view text, Strings strings = Strings::Copy);

}  // namespace jsonline
