// A strict JSON reader: exactly one value, surrounded only by space, tab, CR
// and LF. Faults carry a fixed description and the 1-based byte column where
// reading stopped (at end of input: the input's length).
//
// Nesting deeper than 128 arrays/objects is "recursion limit exceeded". A
// repeated member keeps its last value. Integers from -2^63 to 2^64-1 stay
// exact; "-0" and every other number are doubles; a number beyond the double
// range is "number out of range". Strings must be UTF-8; "\u" escapes with
// surrogate pairs decode to UTF-8.
//
// The value owns all it holds, except with Strings::Borrow (below). read()
// keeps nothing between calls, so texts may be read on several threads at
// once; a Source and a LongStrings are called only during the call, on its
// thread.
//
// Faults are values, never exceptions: read() throws only what allocation, a
// Source or a LongStrings receiver throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "jsonline/value.h"

namespace jsonline {

inline constexpr std::size_t kMaxDepth = 128;

struct ReadError {
  std::string description;  // e.g. "EOF while parsing a list"
  std::size_t line = 1;     // always 1: columns count the bytes of the whole text, line ends too
  std::size_t column = 0;
  std::string repeated_member;  // with Repeats::Refuse: the name given twice, when that is the fault
};

// What a member given twice in one object does: its last value stays (the
// JSON-RPC rule), or the text is refused ("repeated member", at the second
// one's end), for readers of records that must say one thing only.
enum class Repeats { LastWins, Refuse };

// "<description> at line <line> column <column>": how a fault is shown.
std::string describe(const ReadError& error);

enum class Strings {
  Copy,    // every string owns its bytes
  Borrow,  // strings without escapes refer into the input, which must outlive the value
};

std::expected<Value, ReadError> read(std::string_view text, Strings strings = Strings::Copy,
                                     Repeats repeats = Repeats::LastWins);

// A text handed over in pieces, for one too long to hold whole.
class Source {
 public:
  virtual ~Source() = default;
  // The next bytes of the text, or an empty view at its end, after which it
  // is not called again. The view stays valid until the next call.
  virtual std::string_view next() = 0;
};

// Receives, in pieces, the decoded bytes of each string longer than the
// threshold, so that they need not be kept: begin(), append() any number of
// times, end(), one string at a time. A fault inside a string leaves it
// without end(); the bytes given to append() are valid only during the call.
class LongStrings {
 public:
  virtual ~LongStrings() = default;
  virtual void begin() = 0;
  virtual void append(std::string_view bytes) = 0;
  // The string is complete; returns the number its value carries.
  virtual std::uint64_t end() = 0;
};

// Reads a text from its pieces, with the same results and faults as reading it
// whole, holding no more of it than a piece and the token being read. Strings
// are copied; one whose decoded length exceeds `threshold` goes to
// `long_strings` and becomes Value::long_string(the number end() returned, its length).
// Member names are always kept whole.
std::expected<Value, ReadError> read(Source& source, LongStrings& long_strings, std::size_t threshold);

}  // namespace jsonline
