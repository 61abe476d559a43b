// The JSON grammar and its faults, shared by read() and scan(): every rule
// (white space, literals, numbers, strings with their escapes and UTF-8, the
// array and object loops, the nesting limit) and every fault's description
// and column live here once, so that the two readers cannot drift apart.
//
// A Lexer reads one text, whole or from a Source, and tells a handler what it
// holds, value by value. The handler is a template parameter, so that read()
// builds its tree without a virtual call per value. It provides:
//
//   void begin_array();  void end_array();  void begin_object();
//   const char* end_object();   nullptr, or a fault shown at the closing brace
//   void name(const StringPart& part);
//   void string(const StringPart& part, bool in_text);
//   void scalar(Value&& value);
//
// Strings come as scan() tells them: whole, in one part, while their decoded
// bytes stay within the threshold; a longer one may come in several, in
// order (read() hands those to its LongStrings). `in_text` says that a whole string's
// bytes are the text's own (a text read whole, a string without escapes), so
// valid as long as the text is; any other part's bytes are valid only during
// the call. A Lexer is used once, on one thread; it throws only what
// allocation, the Source or the handler throw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jsonline/reader.h"
#include "jsonline/scanner.h"
#include "jsonline/value.h"
#include "number_digits.h"
#include "scan.h"
#include "utf8/utf8.h"

namespace jsonline::detail {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hands on the decoded bytes of a string that cannot go in one run (it has
// escapes, or spans pieces of a Source): whole while they stay within the
// threshold, else in parts, small runs gathered a block at a time.
template <class Handler>
class StringOut {
 public:
  StringOut(Handler& handler, bool name, std::size_t threshold, std::string& buffer)
      : handler_(handler), name_(name), threshold_(threshold), buffer_(buffer) {
    buffer_.clear();
  }

  bool started() const { return started_; }

  void add(std::string_view run) {
    started_ = true;
    if (!spilled_) {
      if (buffer_.size() + run.size() <= threshold_) {
        buffer_.append(run);
        return;
      }
      spilled_ = true;  // longer than the threshold: never held whole
      hand_on();
      // One block at once: growing by doubling would copy, and overshoot
      // into an allocation large enough to be mapped and unmapped each time.
      buffer_.reserve(kBlock);
    }
    if (buffer_.size() + run.size() > kBlock) hand_on();
    if (run.size() > kBlock) {
      emit(run, false);
    } else {
      buffer_.append(run);
    }
  }

  // After the last run: the string whole, or its last part.
  void finish() {
    emit(buffer_, true);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void hand_on() {
    if (buffer_.empty()) return;
    emit(buffer_, false);
    buffer_.clear();
  }
  void emit(std::string_view bytes, bool last) {
    const StringPart part{bytes, !emitted_, last};
    emitted_ = true;
    if (name_) {
      handler_.name(part);
    } else {
      handler_.string(part, false);
    }
  }

  Handler& handler_;
  bool name_;
  std::size_t threshold_;
  std::string& buffer_;
  bool started_ = false;
  bool spilled_ = false;
  bool emitted_ = false;
};

// Reads from a window of the text: the whole text, or the current piece of a
// Source plus the few bytes of a token carried over from the previous one
// (an escape, a character). Positions in the window are relative; base_ is
// the window's offset in the whole text.
template <class Handler>
class Lexer {
 public:
  Lexer(std::string_view text, Handler& handler, std::size_t threshold)
      : s_(text), handler_(handler), threshold_(threshold) {}
  Lexer(Source& source, Handler& handler, std::size_t threshold)
      : source_(&source), handler_(handler), threshold_(threshold) {}

  // Exactly one value, surrounded only by white space; the first fault.
  std::optional<ReadError> run() {
    skip_space();
    if (value(0)) {
      skip_space();
      if (have()) fail("trailing characters", pos_);
    }
    if (!fault_) return std::nullopt;
    // A fault at the end of the text is shown at the text's length.
    const std::size_t column = fault_->at_end || fault_->at >= length() ? length() : fault_->at + 1;
    return ReadError{fault_->description, 1, column, {}};
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Fault {
    const char* description;
    std::size_t at;  // offset in the whole text
    bool at_end;
  };

  bool fail(const char* description, std::size_t at) {
    if (!fault_) fault_ = Fault{description, base_ + at, false};
    return false;
  }
  bool fail_at_end(const char* description) {
    if (!fault_) fault_ = Fault{description, base_ + s_.size(), true};
    return false;
  }
  // The whole text's length; known once its end was reached.
  std::size_t length() const { return base_ + s_.size(); }

  // Moves the window on to the next piece, carrying the bytes from pos_ (or
  // keep_, inside a string). False at the end of the text.
  bool refill() {
    if (source_ == nullptr || ended_) return false;
    const std::size_t from = std::min(pos_, keep_);
    spare_.assign(s_.substr(from));
    base_ += from;
    pos_ -= from;
    if (keep_ != kNone) keep_ -= from;
    const std::string_view piece = source_->next();
    if (piece.empty()) ended_ = true;
    if (spare_.empty() && !ended_) {
      s_ = piece;  // read in place, no copy
    } else {
      spare_.append(piece);
      carry_.swap(spare_);
      s_ = carry_;
    }
    return !ended_;
  }
  // True when the byte at pos_ + ahead exists, refilling as needed.
  [[gnu::always_inline]] bool have(std::size_t ahead = 0) {
    return pos_ + ahead < s_.size() || have_after_refill(ahead);
  }
  [[gnu::noinline]] bool have_after_refill(std::size_t ahead) {
    while (pos_ + ahead >= s_.size()) {
      if (!refill()) return false;
    }
    return true;
  }
  // The common case, no space between tokens, costs one comparison here.
  [[gnu::always_inline]] void skip_space() {
    if (pos_ >= s_.size() || is_space(s_[pos_])) skip_spaces();
  }
  [[gnu::noinline]] void skip_spaces() {
    do {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    } while (pos_ == s_.size() && refill());
  }

  bool value(std::size_t depth) {
    if (!have()) return fail_at_end("EOF while parsing a value");
    switch (s_[pos_]) {
      case '"':
        ++pos_;
        return string_value(false);
      case '[': return container<false>(depth);
      case '{': return container<true>(depth);
      case 't': return ident("true", Value::boolean(true));
      case 'f': return ident("false", Value::boolean(false));
      case 'n': return ident("null", Value::null());
      default:
        if (s_[pos_] == '-' || is_digit(s_[pos_])) return number();
        return fail("expected value", pos_);
    }
  }

  bool ident(std::string_view word, Value v) {
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (s_[pos_] != word[k]) return fail("expected ident", pos_);
    }
    handler_.scalar(std::move(v));
    return true;
  }

  // An array or an object, from its opening bracket: its entries (values,
  // or members) between commas.
  template <bool kObject>
  bool container(std::size_t depth) {
    constexpr char kClose = kObject ? '}' : ']';
    constexpr const char* kEnded = kObject ? "EOF while parsing an object" : "EOF while parsing a list";
    if (depth == kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    if constexpr (kObject) {
      handler_.begin_object();
    } else {
      handler_.begin_array();
    }
    skip_space();
    if (!have()) return fail_at_end(kEnded);
    if (s_[pos_] != kClose) {
      for (;;) {
        if (!(kObject ? member(depth) : value(depth + 1))) return false;
        skip_space();
        if (!have()) return fail_at_end(kEnded);
        if (s_[pos_] == kClose) break;
        if (s_[pos_] != ',') return fail(kObject ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
        ++pos_;
        skip_space();
        if (!have()) return fail_at_end("EOF while parsing a value");
        if (s_[pos_] == kClose) return fail("trailing comma", pos_);
      }
    }
    ++pos_;
    if constexpr (kObject) {
      // A fault the handler finds in an object is shown at its closing brace.
      if (const char* fault = handler_.end_object()) return fail(fault, pos_ - 1);
    } else {
      handler_.end_array();
    }
    return true;
  }

  // A member's name, its colon and its value, from the name's opening quote.
  bool member(std::size_t depth) {
    if (s_[pos_] != '"') return fail("key must be a string", pos_);
    ++pos_;
    if (!string_value(true)) return false;
    skip_space();
    if (!have()) return fail_at_end("EOF while parsing an object");
    if (s_[pos_] != ':') return fail("expected `:`", pos_);
    ++pos_;
    skip_space();
    return value(depth + 1);
  }

  // Called just after the opening quote. The common case, a plain string
  // within the window, is handled here; the rest out of line.
  [[gnu::always_inline]] bool string_value(bool name) {
    const std::size_t end = find_special(s_.data(), pos_, s_.size());
    if (end < s_.size() && s_[end] == '"') {
      emit_whole(name, s_.substr(pos_, end - pos_));
      pos_ = end + 1;
      return true;
    }
    return gathered_string(name, end);
  }

  // A string with escapes, non-ASCII characters or beyond the window, from
  // `end`, its first byte that needs attention. keep_ marks the start of the
  // run not yet handed on, so that a refill inside a character keeps it.
  [[gnu::noinline]] bool gathered_string(bool name, std::size_t end) {
    StringOut<Handler> out(handler_, name, threshold_, buffer_);
    keep_ = pos_;
    pos_ = end;
    for (;;) {
      if (pos_ == s_.size()) {
        if (!next_window(out)) return fail_at_end("EOF while parsing a string");
      } else {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') return close_string(name, out);
        if (c < 0x20) {
          keep_ = kNone;
          return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        }
        if (c >= 0x80 ? !utf8_characters(out) : !escape_into(out)) {
          keep_ = kNone;
          return false;
        }
      }
      pos_ = find_special(s_.data(), pos_, s_.size());
    }
  }

  // A string taken in one run from the window; only a whole text's window
  // outlives the call.
  void emit_whole(bool name, std::string_view bytes) {
    const StringPart part{bytes, true, true};
    if (name) {
      handler_.name(part);
    } else {
      handler_.string(part, source_ == nullptr);
    }
  }

  // The window ends inside a string: its pending run is handed on and the
  // next piece read. False at the end of the text.
  bool next_window(StringOut<Handler>& out) {
    flush_run(out);
    if (refill()) return true;
    keep_ = kNone;
    return false;
  }
  void flush_run(StringOut<Handler>& out) {
    out.add(s_.substr(keep_, pos_ - keep_));
    keep_ = pos_;
  }

  // At the closing quote. A string taken in one run goes on as it is.
  bool close_string(bool name, StringOut<Handler>& out) {
    const std::string_view run = s_.substr(keep_, pos_ - keep_);
    keep_ = kNone;
    ++pos_;
    if (!out.started()) {
      emit_whole(name, run);
    } else {
      out.add(run);
      out.finish();
    }
    return true;
  }

  // At a backslash: the pending run, then what the escape stands for.
  bool escape_into(StringOut<Handler>& out) {
    flush_run(out);
    keep_ = kNone;
    ++pos_;
    escaped_.clear();
    if (!escape(escaped_)) return false;
    out.add(escaped_);
    keep_ = pos_;
    return true;
  }

  // Checks the multi-byte UTF-8 characters from pos_ on and steps over them;
  // a run of them is checked here rather than by a search per character. A
  // character cut by the window's end is completed from the next piece,
  // after the run before it was handed on. A fault is shown at the first
  // byte that does not fit.
  bool utf8_characters(StringOut<Handler>& out) {
    do {
      const std::size_t length = utf8::sequence_length(static_cast<unsigned char>(s_[pos_]));
      if (pos_ + length > s_.size()) {
        flush_run(out);
        have(length - 1);
      }
      const utf8::Decoded c = utf8::decode(s_, pos_);
      if (c.status == utf8::Status::Ok) {
        pos_ += c.length;
        continue;
      }
      if (c.status == utf8::Status::Truncated) return fail_at_end("EOF while parsing a string");
      return fail("invalid unicode code point", pos_ + c.length);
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
    if (!have()) return fail_at_end("EOF while parsing a string");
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
      default: return fail("invalid escape", pos_ - 1);
    }
  }

  // Called just after "\u": a code point, or a surrogate pair as two escapes.
  bool unicode_escape(std::string& out) {
    const long first = hex4();
    if (first < 0) return false;
    if (first >= 0xdc00 && first <= 0xdfff) return fail("lone leading surrogate in hex escape", pos_ - 1);
    if (first < 0xd800 || first > 0xdbff) {
      utf8::append(out, static_cast<char32_t>(first));
      return true;
    }
    // A leading surrogate must be followed by "\u" and a trailing surrogate.
    if (!step_over_in_string('\\') || !step_over_in_string('u')) return false;
    const long second = hex4();
    if (second < 0) return false;
    if (second < 0xdc00 || second > 0xdfff) return fail("lone leading surrogate in hex escape", pos_ - 1);
    utf8::append(out, 0x10000 + ((static_cast<char32_t>(first) - 0xd800) << 10) +
                          (static_cast<char32_t>(second) - 0xdc00));
    return true;
  }

  // Steps over `expected` inside a hex escape.
  bool step_over_in_string(char expected) {
    if (!have()) return fail_at_end("EOF while parsing a string");
    if (s_[pos_] != expected) return fail("unexpected end of hex escape", pos_);
    ++pos_;
    return true;
  }

  // Digits go to number_ as they are read: the token is never held, so a
  // number of any length costs bounded memory.
  bool number() {
    const bool negative = s_[pos_] == '-';
    number_.start(negative);
    if (negative) ++pos_;
    if (!have()) return fail_at_end("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (have() && is_digit(s_[pos_])) return fail("invalid number", pos_);
    } else if (is_digit(s_[pos_])) {
      digits(&NumberDigits::integer_digits);
    } else {
      return fail("invalid number", pos_);
    }
    if (have() && s_[pos_] == '.') {
      ++pos_;
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (!is_digit(s_[pos_])) return fail("invalid number", pos_);
      digits(&NumberDigits::fraction_digits);
    }
    if (have() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      const bool below = have() && s_[pos_] == '-';
      if (have() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      number_.exponent(below);
      if (!have()) return fail_at_end("EOF while parsing a value");
      if (!is_digit(s_[pos_])) return fail("invalid number", pos_);
      digits(&NumberDigits::exponent_digits);
    }
    std::optional<Value> v = number_.value();
    if (!v) return fail("number out of range", pos_);
    handler_.scalar(std::move(*v));
    return true;
  }

  // Steps over the digits from pos_ on (there is one), handing number_ each
  // run of them that lies in the window.
  [[gnu::always_inline]] void digits(void (NumberDigits::*take)(std::string_view)) {
    do {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      (number_.*take)(s_.substr(from, pos_ - from));
    } while (pos_ == s_.size() && have() && is_digit(s_[pos_]));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  std::size_t keep_ = kNone;
  Source* source_ = nullptr;
  std::string carry_, spare_;  // the window, when it is not the piece itself
  bool ended_ = false;
  Handler& handler_;
  std::size_t threshold_;
  std::string buffer_;   // a string being gathered
  std::string escaped_;  // what one escape stands for
  NumberDigits number_;
  std::optional<Fault> fault_;
};

}  // namespace jsonline::detail
