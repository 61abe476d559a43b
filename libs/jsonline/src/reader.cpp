#include "jsonline/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "scan.h"
#include "utf8/utf8.h"

namespace jsonline {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Gathers the bytes of a string that cannot be taken in one run (it has
// escapes, or spans pieces of a Source). Once they outgrow the threshold of a
// receiver they go to it instead: small pieces (escapes) gather here and go a
// block at a time, long runs go straight through.
class StringBytes {
 public:
  // receiver: null when this string must be kept whole.
  StringBytes(LongStrings* receiver, std::size_t threshold) : receiver_(receiver), threshold_(threshold) {}

  // True once any run was added (even an empty one).
  bool started() const { return started_; }
  // Whether a string of this many bytes, taken in one run, would go to the receiver.
  bool goes_long(std::size_t size) const { return receiver_ != nullptr && size > threshold_; }

  void add(std::string_view run) {
    if (spilled_) {
      if (out_.size() + run.size() > kBlock) hand_over();
      if (run.size() > kBlock) {
        receiver_->append(run);
        spilled_length_ += run.size();
      } else {
        out_.append(run);
      }
      return;
    }
    out_.append(run);
    started_ = true;
    if (goes_long(out_.size())) {
      receiver_->begin();
      spilled_ = true;
      hand_over();
      out_.shrink_to_fit();
    }
  }

  // The string, once its last run was added.
  Value finish() {
    if (!spilled_) return Value::string(std::move(out_));
    hand_over();
    return Value::long_string(receiver_->end(), spilled_length_);
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void hand_over() {
    receiver_->append(out_);
    spilled_length_ += out_.size();
    out_.clear();
  }

  LongStrings* receiver_;
  std::size_t threshold_;
  std::string out_;
  bool started_ = false;
  bool spilled_ = false;  // the bytes go to receiver_
  std::uint64_t spilled_length_ = 0;
};

// Reads from a window of the text: the whole text, or the current piece of a
// Source (plus any bytes carried over from the previous one). Positions in the
// window are relative; base_ is the window's offset in the whole text.
class Reader {
 public:
  Reader(std::string_view text, Strings strings, Repeats repeats)
      : s_(text), borrow_(strings == Strings::Borrow), refuse_repeats_(repeats == Repeats::Refuse) {}
  Reader(Source& source, LongStrings& long_strings, std::size_t threshold)
      : borrow_(false), source_(&source), long_strings_(&long_strings), threshold_(threshold) {}

  std::expected<Value, ReadError> run() {
    skip_space();
    std::optional<Value> v = value(0);
    if (v) {
      skip_space();
      if (have()) fail("trailing characters", pos_);
    }
    if (fault_) {
      // A fault at the end of the text is shown at the text's length.
      const std::size_t column = fault_->at_end || fault_->at >= length() ? length() : fault_->at + 1;
      return std::unexpected(ReadError{fault_->description, 1, column, repeated_});
    }
    return std::move(*v);
  }

 private:
  struct Fault {
    const char* description;
    std::size_t at;  // offset in the whole text
    bool at_end;
  };

  std::nullopt_t fail(const char* description, std::size_t at) {
    if (!fault_) fault_ = Fault{description, base_ + at, false};
    return std::nullopt;
  }
  std::nullopt_t fail_at_end(const char* description) {
    if (!fault_) fault_ = Fault{description, base_ + s_.size(), true};
    return std::nullopt;
  }
  // The whole text's length; known once its end was reached.
  std::size_t length() const { return base_ + s_.size(); }

  // Moves the window on to the next piece, carrying the bytes from the token
  // being read (keep_) or from pos_. False at the end of the text.
  bool refill() {
    if (source_ == nullptr || ended_) return false;
    const std::size_t from = std::min(pos_, keep_);
    std::string carried(s_.substr(from));
    base_ += from;
    pos_ -= from;
    if (keep_ != kNone) keep_ -= from;
    const std::string_view piece = source_->next();
    if (piece.empty()) ended_ = true;
    if (carried.empty() && !ended_) {
      s_ = piece;  // read in place, no copy
    } else {
      carry_ = std::move(carried);
      carry_.append(piece);
      s_ = carry_;
    }
    return !ended_;
  }
  // True when the byte at pos_ + ahead exists, refilling as needed.
  bool have(std::size_t ahead = 0) {
    while (pos_ + ahead >= s_.size()) {
      if (!refill()) return false;
    }
    return true;
  }
  void skip_space() {
    while (have() && is_space(s_[pos_])) ++pos_;
  }

  std::optional<Value> value(std::size_t depth) {
    if (!have()) return fail_at_end("EOF while parsing a value");
    switch (s_[pos_]) {
      case '"': {
        ++pos_;
        return string_value(true);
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
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (s_[pos_] != word[k]) return fail("expected ident", pos_);
    }
    return v;
  }

  std::optional<Value> array(std::size_t depth) {
    if (depth == kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    Array items;
    skip_space();
    if (!have()) return fail_at_end("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return Value::array(std::move(items));
    }
    for (;;) {
      std::optional<Value> item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_space();
      if (!have()) return fail_at_end("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return Value::array(std::move(items));
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_space();
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (s_[pos_] == ']') return fail("trailing comma", pos_);
    }
  }

  std::optional<Value> object(std::size_t depth) {
    if (depth == kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    std::vector<Object::Member> members;
    members.reserve(4);  // most objects are this small
    skip_space();
    if (!have()) return fail_at_end("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return Value::object(Object());
    }
    for (;;) {
      if (s_[pos_] != '"') return fail("key must be a string", pos_);
      ++pos_;
      std::optional<Value> key = string_value(false);  // names are always kept
      if (!key) return std::nullopt;
      skip_space();
      if (!have()) return fail_at_end("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_space();
      std::optional<Value> member = value(depth + 1);
      if (!member) return std::nullopt;
      members.emplace_back(std::string(key->as_string()), std::move(*member));
      skip_space();
      if (!have()) return fail_at_end("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        if (refuse_repeats_ && repeated(members)) return fail("repeated member", pos_ - 1);
        return Value::object(Object::from_members(std::move(members)));
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_space();
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (s_[pos_] == '}') return fail("trailing comma", pos_);
    }
  }

  // Called just after the opening quote. Runs without escapes are found with a
  // word-at-a-time search and copied (or borrowed) whole. keep_ marks the start
  // of the pending run, so that a refill inside an escape or a UTF-8 sequence
  // carries it over.
  std::optional<Value> string_value(bool may_go_long) {
    if (source_ == nullptr) {  // the common case first: a whole text, a plain string
      const std::size_t end = detail::find_special(s_.data(), pos_, s_.size());
      if (end < s_.size() && s_[end] == '"') {
        const std::string_view run = s_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return borrow_ ? Value::borrowed_string(run) : Value::string(std::string(run));
      }
    }
    StringBytes bytes(may_go_long ? long_strings_ : nullptr, threshold_);
    keep_ = pos_;
    for (;;) {
      pos_ = detail::find_special(s_.data(), pos_, s_.size());
      if (pos_ == s_.size()) {
        if (!next_window(bytes)) return fail_at_end("EOF while parsing a string");
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return close_string(bytes);
      if (c < 0x20) {
        keep_ = kNone;
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c >= 0x80) {
        if (utf8_characters()) continue;
        keep_ = kNone;
        return std::nullopt;
      }
      if (!escape_into(bytes)) return std::nullopt;
    }
  }

  // The window ends inside a string: its pending run is kept and the next
  // piece read. False at the end of the text.
  bool next_window(StringBytes& bytes) {
    bytes.add(s_.substr(keep_, pos_ - keep_));
    keep_ = pos_;
    if (refill()) return true;
    keep_ = kNone;
    return false;
  }

  // At the closing quote. A string taken in one run is borrowed or copied
  // whole, unless it is long enough to go to the receiver.
  Value close_string(StringBytes& bytes) {
    const std::string_view run = s_.substr(keep_, pos_ - keep_);
    keep_ = kNone;
    ++pos_;
    if (!bytes.started()) {
      if (borrow_) return Value::borrowed_string(run);
      if (!bytes.goes_long(run.size())) return Value::string(std::string(run));
    }
    bytes.add(run);
    return bytes.finish();
  }

  // At a backslash: the pending run, then what the escape stands for.
  bool escape_into(StringBytes& bytes) {
    bytes.add(s_.substr(keep_, pos_ - keep_));
    keep_ = kNone;
    ++pos_;
    std::string decoded;
    if (!escape(decoded)) return false;
    bytes.add(decoded);
    keep_ = pos_;
    return true;
  }

  // Checks the multi-byte UTF-8 characters from pos_ on and steps over them;
  // a run of them is checked here rather than by a search per character. A
  // fault is shown at the first byte that does not fit.
  bool utf8_characters() {
    do {
      const std::size_t length = utf8::sequence_length(static_cast<unsigned char>(s_[pos_]));
      // The whole character in the window, as far as the text goes.
      if (pos_ + length > s_.size()) have(length - 1);
      const utf8::Decoded c = utf8::decode(s_, pos_);
      if (c.status == utf8::Status::Ok) {
        pos_ += c.length;
        continue;
      }
      if (c.status == utf8::Status::Truncated) {
        fail_at_end("EOF while parsing a string");
      } else {
        fail("invalid unicode code point", pos_ + c.length);
      }
      return false;
    } while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) >= 0x80);
    return true;
  }

  // Four hex digits at pos_; -1 after recording the fault. Fewer than four
  // bytes before the end of the text is a string cut off by that end.
  long hex4() {
    if (!have(3)) {
      fail_at_end("EOF while parsing a string");
      return -1;
    }
    long v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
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
    if (!have()) {
      fail_at_end("EOF while parsing a string");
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
      case 'u': return unicode_escape(out);
      default:
        fail("invalid escape", pos_ - 1);
        return false;
    }
  }

  // Called just after "\u": a code point, or a surrogate pair as two escapes.
  bool unicode_escape(std::string& out) {
    const long first = hex4();
    if (first < 0) return false;
    if (first >= 0xdc00 && first <= 0xdfff) {
      fail("lone leading surrogate in hex escape", pos_ - 1);
      return false;
    }
    if (first < 0xd800 || first > 0xdbff) {
      utf8::append(out, static_cast<char32_t>(first));
      return true;
    }
    // A leading surrogate must be followed by "\u" and a trailing surrogate.
    if (!step_over_in_string('\\') || !step_over_in_string('u')) return false;
    const long second = hex4();
    if (second < 0) return false;
    if (second < 0xdc00 || second > 0xdfff) {
      fail("lone leading surrogate in hex escape", pos_ - 1);
      return false;
    }
    utf8::append(out, 0x10000 + ((static_cast<char32_t>(first) - 0xd800) << 10) +
                          (static_cast<char32_t>(second) - 0xdc00));
    return true;
  }

  // Steps over `expected` inside a hex escape; false after recording the fault.
  bool step_over_in_string(char expected) {
    if (!have()) {
      fail_at_end("EOF while parsing a string");
      return false;
    }
    if (s_[pos_] != expected) {
      fail("unexpected end of hex escape", pos_);
      return false;
    }
    ++pos_;
    return true;
  }

  std::optional<Value> number() {
    keep_ = pos_;  // the token stays in the window until it is converted
    const std::optional<Value> v = number_token();
    keep_ = kNone;
    return v;
  }

  std::optional<Value> number_token() {
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (!have()) return fail_at_end("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (have() && is_digit(s_[pos_])) return fail("invalid number", pos_);
    } else if (is_digit(s_[pos_])) {
      while (have() && is_digit(s_[pos_])) ++pos_;
    } else {
      return fail("invalid number", pos_);
    }
    bool integer = true;
    if (have() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (!is_digit(s_[pos_])) return fail("invalid number", pos_);
      while (have() && is_digit(s_[pos_])) ++pos_;
    }
    if (have() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (have() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (!is_digit(s_[pos_])) return fail("invalid number", pos_);
      while (have() && is_digit(s_[pos_])) ++pos_;
    }
    const std::string_view token = s_.substr(keep_, pos_ - keep_);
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
  std::size_t base_ = 0;
  std::size_t keep_ = kNone;
  bool borrow_;
  Source* source_ = nullptr;
  LongStrings* long_strings_ = nullptr;
  std::size_t threshold_ = 0;
  std::string carry_;
  bool ended_ = false;
  std::optional<Fault> fault_;
  bool refuse_repeats_ = false;
  std::string repeated_;

  // Whether a name is given twice; the first such name is kept for the fault.
  bool repeated(const std::vector<Object::Member>& members) {
    std::vector<std::string_view> names;
    for (const auto& member : members) names.push_back(member.first);
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice == names.end()) return false;
    repeated_ = std::string(*twice);
    return true;
  }
};

}  // namespace

std::expected<Value, ReadError> read(std::string_view text, Strings strings, Repeats repeats) {
  return Reader(text, strings, repeats).run();
}

std::expected<Value, ReadError> read(Source& source, LongStrings& long_strings, std::size_t threshold) {
  return Reader(source, long_strings, threshold).run();
}

}  // namespace jsonline
