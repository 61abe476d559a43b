// The value of a number token of any length from a bounded digest of it, so
// that a reader need not hold the token: its first kKept significant digits,
// whether any later digit is not zero, and where the decimal point falls.
// That is enough for the correctly rounded double of the whole token, since
// no two doubles have a halfway point with more than 767 significant digits.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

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
  // Digits are handed over a run at a time (a run: the digits of one part
  // of the token that lie in one window of the text), so that the state
  // stays in registers while a run is taken.

  // A run of the integer part's digits, after its leading zero if any.
  void integer_digits(std::string_view run) {
    if (run.empty()) return;
    significant_ = true;
    point_ = saturated(point_ + clamped(run.size()));
    keep(run);
    std::uint64_t magnitude = magnitude_;
    bool fits = fits_;
    for (const char c : run) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (!fits || magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;  // the integer is a double, if it is one at all
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    magnitude_ = magnitude;
    fits_ = fits;
  }
  void fraction_digits(std::string_view run) {
    integer_ = false;
    if (!significant_) {
      // Leading zeros only move the decimal point.
      const std::size_t zeros = std::min(run.find_first_not_of('0'), run.size());
      point_ = saturated(point_ - clamped(zeros));
      run.remove_prefix(zeros);
      if (run.empty()) return;
      significant_ = true;
    }
    keep(run);
  }
  void exponent(bool negative) {
    integer_ = false;
    exponent_negative_ = negative;
  }
  void exponent_digits(std::string_view run) {
    std::int64_t exponent = exponent_;
    for (const char c : run) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kLimit);
    exponent_ = exponent;
  }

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
    // "-0.<digits>e<scale>": from_chars rounds it correctly, so as it would
    // the whole token. The value lies in [10^(scale-1), 10^scale): out of
    // range with a positive scale is above the doubles, else below, a zero.
    char text[kKept + 48];
    char* at = text;
    if (negative_) *at++ = '-';
    *at++ = '0';
    const std::int64_t scale = point_ + (exponent_negative_ ? -exponent_ : exponent_);
    if (kept_ > 0) {
      *at++ = '.';
      at = std::copy(digits_, digits_ + kept_, at);
      if (sticky_) *at++ = '1';
      *at++ = 'e';
      at = std::to_chars(at, text + sizeof text, scale).ptr;
    }
    double d = 0;
    if (std::from_chars(text, at, d).ec == std::errc::result_out_of_range) {
      if (scale > 0) return std::nullopt;
      d = negative_ ? -0.0 : 0.0;
    }
    return Value::number(d);
  }

 private:
  static constexpr std::size_t kKept = 800;
  // Far beyond any exponent a double reaches, and far from overflowing.
  static constexpr std::int64_t kLimit = std::int64_t{1} << 40;

  static std::int64_t saturated(std::int64_t v) { return std::clamp(v, -kLimit, kLimit); }
  static std::int64_t clamped(std::size_t n) { return static_cast<std::int64_t>(std::min<std::size_t>(n, kLimit)); }
  void keep(std::string_view run) {
    const std::size_t room = std::min(run.size(), kKept - kept_);
    std::memcpy(digits_ + kept_, run.data(), room);
    kept_ += room;
    if (run.find_first_not_of('0', room) != std::string_view::npos) sticky_ = true;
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
