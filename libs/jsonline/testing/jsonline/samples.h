// Texts for the tests of the reader and the scanner: every fault with its
// column, and a small generator of values, deterministic so that failures
// repeat.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "jsonline/value.h"

namespace jsonline {

// The column is a byte position counted from 1, not a character position. Where the input ends too
// early it is the position of the last byte, so "[1" gives 2.
struct FaultCase {
  std::string input;
  const char* description;
  std::size_t column;
};

// Most columns point at the byte that made the text wrong: in "[1 2]" that is the 2, at column 4.
// A number out of range is known only once it has ended, so "[1e400]" gives 7, the bracket after
// it. A bad second surrogate gives the last hex digit of its escape. For bad UTF-8 it is the first
// byte that cannot continue the sequence, as in the row that gives 10: a quote, then 2, 3 and 3
// bytes, then the parenthesis.
inline const FaultCase kFaults[] = {
    {"[1", "EOF while parsing a list", 2},
    {"[1 ", "EOF while parsing a list", 3},
    {"{\"a\":1", "EOF while parsing an object", 6},
    {"{", "EOF while parsing an object", 1},
    {"\"abc", "EOF while parsing a string", 4},
    {"nul", "EOF while parsing a value", 3},
    {"[1,", "EOF while parsing a value", 3},
    {"{\"a\" 1}", "expected `:`", 6},
    {"[1 2]", "expected `,` or `]`", 4},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 8},
    {"[tru]", "expected ident", 5},
    {"[nulL]", "expected ident", 5},
    {"[@]", "expected value", 2},
    {"{\"a\":\"\\x\"}", "invalid escape", 8},
    {"{\"a\":\"\\u12\"}", "invalid escape", 11},
    {"{\"a\":\"\\u12G4\"}", "invalid escape", 11},
    {"[01]", "invalid number", 3},
    {"[1.]", "invalid number", 4},
    {"[-]", "invalid number", 3},
    {"[1e]", "invalid number", 4},
    {"[1e400]", "number out of range", 7},
    {"[-1e400]", "number out of range", 8},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
    {"\"a\xff\"", "invalid unicode code point", 3},
    {"\"\xc3(\"", "invalid unicode code point", 3},
    {"\"\xed\xa0\x80\"", "invalid unicode code point", 3},
    {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 3},
    {"\"\xe0\x80\x80\"", "invalid unicode code point", 3},
    {"\"\xc3\xa9\xe2\x82\xb9\xf0\x9f\x98(\"", "invalid unicode code point", 10},
    {"\"\xe2\x82", "EOF while parsing a string", 3},
    {"\"\\uD800\\", "EOF while parsing a string", 8},
    {"\"\\u12\"", "EOF while parsing a string", 6},  // fewer than four bytes left after \u
    {"\"\\uD800\\u004", "EOF while parsing a string", 12},
    {"\xff", "expected value", 1},
    {"{1:2}", "key must be a string", 2},
    {"{\"a\":1,2}", "key must be a string", 8},
    {"{\"a\":\"\\uDC00\"}", "lone leading surrogate in hex escape", 12},
    {"{\"a\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape", 18},
    {"{\"a\":\"\\uD800\\uDBFF\"}", "lone leading surrogate in hex escape", 18},
    {"{\"a\":\"\\uD800\"}", "unexpected end of hex escape", 13},
    {"{\"a\":\"\\uD800x\"}", "unexpected end of hex escape", 13},
    {"[1,]", "trailing comma", 4},
    {"{\"a\":1,}", "trailing comma", 8},
    {"[1]x", "trailing characters", 4},
    {"{} a", "trailing characters", 4},
    {"1\xc2\xa0", "trailing characters", 2},
    {"\xc2\xa0{}", "expected value", 1},
};

// Values of every kind, nested a few levels, with strings that need escapes.
class Generator {
 public:
  // The seed must not be 0: next() would then give 0 for good, and each value would be null.
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  // Past depth 3 the choice shrinks from 8 kinds to 6, which leaves out arrays and objects and so
  // ends the recursion. Starting at depth 0, the deepest values are scalars at depth 4.
  Value value(int depth) {
    switch (next() % (depth > 3 ? 6 : 8)) {
      case 0: return Value::null();
      // The random shift, 0 to 63, varies the magnitude, so small numbers turn up as well as
      // 64-bit ones.
      case 1: return Value::boolean(next() & 1);
      case 2: return Value::unsigned_integer(next() >> (next() % 64));
      // Shifting by at least 1 leaves at most 2^63 - 1, which fits the signed type. Negating and
      // subtracting 1 then gives -1 down to -2^63 without overflow.
      case 3: return Value::signed_integer(-static_cast<std::int64_t>(next() >> (1 + next() % 63)) - 1);
      case 4: {
        double d;
        // Any bit pattern may come up, subnormals included. Infinities and NaNs are drawn again,
        // as JSON has no number for them.
        do d = std::bit_cast<double>(next()); while (!std::isfinite(d));
        return Value::number(d);
      }
      case 5: return Value::string(text());
      case 6: {
        Array a;
        for (std::uint64_t n = next() % 4; n > 0; --n) a.push_back(value(depth + 1));
        return Value::array(std::move(a));
      }
      default: {
        Object o;
        // A repeated name replaces the earlier value, so the object may end with fewer than n
        // members.
        for (std::uint64_t n = next() % 4; n > 0; --n) o.insert_or_assign(text(), value(depth + 1));
        return Value::object(std::move(o));
      }
    }
  }

 private:
  std::string text() {
    // Each piece is a complete UTF-8 sequence, so any joining of them is valid UTF-8. The 10 below
    // must match the number of pieces.
    static const char* pieces[] = {"a", "\"", "\\", "\x01", "\x1f", "\n", "\xc3\xa9", "\xf0\x9f\x98\x80", "/", " "};
    std::string s;
    for (std::uint64_t n = next() % 6; n > 0; --n) s += pieces[next() % 10];
    return s;
  }
  std::uint64_t next() {
    // A xorshift step. Each line can be undone, so a nonzero state never becomes 0.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_;
};

}  // namespace jsonline
