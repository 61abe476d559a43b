/*
 * Writes a Value as compact JSON text by appending to a string the caller owns. write() recurses
 * through arrays and objects and hands strings, integers and doubles to their own helpers. Members
 * come out in the order the object holds them, and finite doubles keep a fraction or an exponent
 * so that they read back as doubles.
 */
#include "jsonline/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "scan.h"

namespace jsonline {

void write_escaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the bytes not yet copied. For a, tab, b the search stops at 1, a is copied, run
  // becomes 2, and b follows after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; (i = detail::find_special(s.data(), i, s.size())) < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;  // UTF-8 is written as it is
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Only control bytes below 0x20 get here, so two hex digits suffice: 0x1f ends in 1f.
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.substr(run));
}

namespace {

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  write_escaped(s, out);
  out.push_back('"');
}

// The shortest digits that read back to d, laid out so that the text always
// reads as a double: decimal notation with a fraction for magnitudes from
// 1e-5 to below 1e16, scientific notation ("1.5e19", "1e-7") outside it.
void write_double(double d, std::string& out) {
  // JSON has no infinity or NaN, so these read back as null, not as doubles.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+19"
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The buffer is not NUL-terminated, so atoi needs a copy; it takes the plus sign and leading
  // zero of +03 as they are.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits[0 .. point) come before the decimal point
  if (negative) out.push_back('-');
  if (point > 0 && point <= 16) {
    // 1500 is 1.5e+03: digits 15 and point 4, so two zeros and .0 follow. 12.5 has point 2 and is
    // split after 12.
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    // 0.00015 has exponent -4 and point -3, so three zeros come before 15.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e16 has point 17 and lands here; it needs no fraction, as the exponent alone makes it read
    // as a double.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
}

template <class Integer>
void write_integer(Integer i, std::string& out) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
  // run out of room.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
}

}  // namespace

void write(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Unsigned: write_integer(v.as_unsigned(), out); return;
    case Value::Kind::Signed: write_integer(v.as_signed(), out); return;
    case Value::Kind::Double: write_double(v.as_double(), out); return;
    case Value::Kind::String: write_string(v.as_string(), out); return;
    // What was written before the throw stays in out.
    case Value::Kind::LongString:
      // Its bytes are gone; writing it would give a different document.
      throw std::logic_error("a long string has no bytes to write");
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(item, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        write(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace jsonline
