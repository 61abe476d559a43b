#include "jsonline/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "scan.h"

namespace jsonline {
namespace {

struct Fault {
  const char* description;
  std::size_t at;  // index of the byte where reading stopped; size() at the end
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

class Reader {
 public:
  Reader(std::string_view text, Strings strings) : s_(text), borrow_(strings == Strings::Borrow) {}

  std::expected<Value, ReadError> run() {
    skip_space();
    std::optional<Value> v = value(0);
    if (v) {
      skip_space();
      if (pos_ < s_.size()) fail("trailing characters", pos_);
    }
    if (fault_) {
      const std::size_t column = fault_->at < s_.size() ? fault_->at + 1 : s_.size();
      return std::unexpected(ReadError{fault_->description, 1, column});
    }
    return std::move(*v);
  }

 private:
  std::nullopt_t fail(const char* description, std::size_t at) {
    if (!fault_) fault_ = Fault{description, at};
    return std::nullopt;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  std::optional<Value> value(std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value", s_.size());
    switch (s_[pos_]) {
      case '"': {
        ++pos_;
        return string_value();
      }
      case '[': return array(depth);
      case '{': return object(depth);
      case 't': return ident("true", Value::boolean(true));
      case 'f': return ident("false", Value::boolean(false));
      case 'n': return ident("null", Value::null());
      default:
        if (s_[pos_] == '-' || is_digit(s_[pos_])) return number();
        return fail("expected value", pos_);
    }
  }

  std::optional<Value> ident(std::string_view word, Value v) {
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (at_end()) return fail("EOF while parsing a value", s_.size());
      if (s_[pos_] != word[k]) return fail("expected ident", pos_);
    }
    return v;
  }

  std::optional<Value> array(std::size_t depth) {
    if (depth == kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    Array items;
    skip_space();
    if (at_end()) return fail("EOF while parsing a list", s_.size());
    if (s_[pos_] == ']') {
      ++pos_;
      return Value::array(std::move(items));
    }
    for (;;) {
      std::optional<Value> item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("EOF while parsing a list", s_.size());
      if (s_[pos_] == ']') {
        ++pos_;
        return Value::array(std::move(items));
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_space();
      if (at_end()) return fail("EOF while parsing a value", s_.size());
      if (s_[pos_] == ']') return fail("trailing comma", pos_);
    }
  }

  std::optional<Value> object(std::size_t depth) {
    if (depth == kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    std::vector<Object::Member> members;
    members.reserve(4);  // most objects are this small
    skip_space();
    if (at_end()) return fail("EOF while parsing an object", s_.size());
    if (s_[pos_] == '}') {
      ++pos_;
      return Value::object(Object());
    }
    for (;;) {
      if (s_[pos_] != '"') return fail("key must be a string", pos_);
      ++pos_;
      std::optional<Value> key = string_value();
      if (!key) return std::nullopt;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_space();
      std::optional<Value> member = value(depth + 1);
      if (!member) return std::nullopt;
      members.emplace_back(std::string(key->as_string()), std::move(*member));
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] == '}') {
        ++pos_;
        return Value::object(Object::from_members(std::move(members)));
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_space();
      if (at_end()) return fail("EOF while parsing a value", s_.size());
      if (s_[pos_] == '}') return fail("trailing comma", pos_);
    }
  }

  // Called just after the opening quote. Runs without escapes are found with a
  // word-at-a-time search and copied (or borrowed) whole.
  std::optional<Value> string_value() {
    const std::size_t start = pos_;
    std::string out;
    bool escaped = false;
    std::size_t run_start = start;
    for (;;) {
      pos_ = detail::find_special(s_.data(), pos_, s_.size());
      if (at_end()) return fail("EOF while parsing a string", s_.size());
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        const std::string_view run = s_.substr(run_start, pos_ - run_start);
        ++pos_;
        if (!escaped) {
          if (borrow_) return Value::borrowed_string(run);
          return Value::string(std::string(run));
        }
        out.append(run);
        return Value::string(std::move(out));
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c >= 0x80) {
        if (!utf8_sequence()) return std::nullopt;
        continue;
      }
      // A backslash: flush the run and decode the escape.
      out.append(s_.substr(run_start, pos_ - run_start));
      escaped = true;
      ++pos_;
      if (!escape(out)) return std::nullopt;
      run_start = pos_;
    }
  }

  // Checks one multi-byte UTF-8 sequence at pos_ and steps over it.
  bool utf8_sequence() {
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      fail("invalid unicode code point", pos_);
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (pos_ + k >= s_.size()) {
        fail("EOF while parsing a string", s_.size());
        return false;
      }
      const unsigned char ck = static_cast<unsigned char>(s_[pos_ + k]);
      const bool ok = k == 1 ? (ck >= lo && ck <= hi) : (ck >= 0x80 && ck <= 0xbf);
      if (!ok) {
        fail("invalid unicode code point", pos_ + k);
        return false;
      }
    }
    pos_ += len;
    return true;
  }

  // Four hex digits at pos_; -1 after recording the fault.
  long hex4() {
    long v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (at_end()) {
        fail("EOF while parsing a string", s_.size());
        return -1;
      }
      const int h = hex_value(s_[pos_]);
      if (h < 0) {
        fail("invalid escape", pos_);
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  // Called just after the backslash.
  bool escape(std::string& out) {
    if (at_end()) {
      fail("EOF while parsing a string", s_.size());
      return false;
    }
    const char e = s_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default:
        fail("invalid escape", pos_ - 1);
        return false;
    }
    const long first = hex4();
    if (first < 0) return false;
    if (first >= 0xdc00 && first <= 0xdfff) {
      fail("lone leading surrogate in hex escape", pos_ - 1);
      return false;
    }
    if (first < 0xd800 || first > 0xdbff) {
      append_utf8(out, static_cast<std::uint32_t>(first));
      return true;
    }
    // A leading surrogate must be followed by "\u" and a trailing surrogate.
    if (at_end()) {
      fail("EOF while parsing a string", s_.size());
      return false;
    }
    if (s_[pos_] != '\\') {
      fail("unexpected end of hex escape", pos_);
      return false;
    }
    ++pos_;
    if (at_end()) {
      fail("EOF while parsing a string", s_.size());
      return false;
    }
    if (s_[pos_] != 'u') {
      fail("unexpected end of hex escape", pos_);
      return false;
    }
    ++pos_;
    const long second = hex4();
    if (second < 0) return false;
    if (second < 0xdc00 || second > 0xdfff) {
      fail("lone leading surrogate in hex escape", pos_ - 1);
      return false;
    }
    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xd800) << 10) +
                         (static_cast<std::uint32_t>(second) - 0xdc00));
    return true;
  }

  std::optional<Value> number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", s_.size());
    if (s_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(s_[pos_])) return fail("invalid number", pos_);
    } else if (is_digit(s_[pos_])) {
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    } else {
      return fail("invalid number", pos_);
    }
    bool integer = true;
    if (!at_end() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value", s_.size());
      if (!is_digit(s_[pos_])) return fail("invalid number", pos_);
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value", s_.size());
      if (!is_digit(s_[pos_])) return fail("invalid number", pos_);
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    if (integer) {
      const std::string_view digits = negative ? token.substr(1) : token;
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        if (!negative) return Value::unsigned_integer(magnitude);
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          return Value::signed_integer(magnitude == kMinMagnitude
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude));
        }
      }
    }
    // strtod gives correctly rounded results and tells overflow (HUGE_VAL)
    // from underflow (a tiny or zero value); the token is short and ASCII.
    const std::string copy(token);
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    if (std::isinf(d)) return fail("number out of range", pos_);
    return Value::number(d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool borrow_;
  std::optional<Fault> fault_;
};

}  // namespace

std::expected<Value, ReadError> read(std::string_view text, Strings strings) {
  return Reader(text, strings).run();
}

}  // namespace jsonline
