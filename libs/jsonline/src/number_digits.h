// The value of a number token of any length from a bounded digest of it, so
// that a reader need not hold the token: its first kKept significant digits,
// whether any later digit is not zero, and where the decimal point falls.
// That is enough for the correctly rounded double of the whole token, since
// no two doubles have a halfway point with more than 767 significant digits.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "jsonline/value.h"

namespace jsonline::detail {

class NumberDigits {
 public:
  void start(bool negative) {
    negative_ = negative;
    integer_ = true;
    significant_ = sticky_ = exponent_negative_ = false;
    point_ = exponent_ = 0;
    kept_ = 0;
    magnitude_ = 0;
    fits_ = true;
  }
  // The digits of the integer part, after its leading zero if any.
  void integer_digit(char c) {
    significant_ = true;
    point_ = saturated(point_ + 1);
    keep(c);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude_ > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      fits_ = false;  // the integer is a double, if it is one at all
    } else {
      magnitude_ = magnitude_ * 10 + digit;
    }
  }
  void fraction_digit(char c) {
    integer_ = false;
    if (!significant_) {
      if (c == '0') {
        point_ = saturated(point_ - 1);
        return;
      }
      significant_ = true;
    }
    keep(c);
  }
  void exponent(bool negative) {
    integer_ = false;
    exponent_negative_ = negative;
  }
  void exponent_digit(char c) { exponent_ = std::min<std::int64_t>(exponent_ * 10 + (c - '0'), kLimit); }

  // As read() converts the token: integers from -2^63 to 2^64-1 exact, every
  // other number a double; nothing when the number is beyond the double range.
  std::optional<Value> value() const {
    if (integer_ && fits_) {  // "0" and "-0" have the magnitude 0
      if (!negative_) return Value::unsigned_integer(magnitude_);
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude_ != 0 && magnitude_ <= kMinMagnitude) {
        return Value::signed_integer(magnitude_ == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(magnitude_));
      }
    }
    // "-0.<digits>e<exponent>": strtod rounds it as it would the whole token.
    char text[kKept + 48];
    char* at = text;
    if (negative_) *at++ = '-';
    *at++ = '0';
    if (kept_ > 0) {
      *at++ = '.';
      at = std::copy(digits_, digits_ + kept_, at);
      if (sticky_) *at++ = '1';
      *at++ = 'e';
      at = std::to_chars(at, text + sizeof text - 1, point_ + (exponent_negative_ ? -exponent_ : exponent_)).ptr;
    }
    *at = '\0';
    const double d = std::strtod(text, nullptr);
    if (std::isinf(d)) return std::nullopt;
    return Value::number(d);
  }

 private:
  static constexpr std::size_t kKept = 800;
  // Far beyond any exponent a double reaches, and far from overflowing.
  static constexpr std::int64_t kLimit = std::int64_t{1} << 40;

  static std::int64_t saturated(std::int64_t v) { return std::clamp(v, -kLimit, kLimit); }
  void keep(char c) {
    if (kept_ < kKept) {
      digits_[kept_++] = c;
    } else if (c != '0') {
      sticky_ = true;
    }
  }

  bool negative_ = false;
  bool integer_ = true;
  bool significant_ = false;  // a digit other than a leading zero was seen
  bool sticky_ = false;       // a digit beyond the kept ones is not zero
  bool exponent_negative_ = false;
  std::int64_t point_ = 0;  // the value is 0.<digits> times 10^(point_ + exponent)
  std::int64_t exponent_ = 0;
  std::size_t kept_ = 0;
  std::uint64_t magnitude_ = 0;  // of an integer, while it fits 64 bits
  bool fits_ = true;
  char digits_[kKept];
};

}  // namespace jsonline::detail
