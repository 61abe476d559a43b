/*
 * Finds where the text of an input line begins, or that it is blank, and feeds a long line to a
 * consumer piece by piece. The two scans share one UTF-8 decoder and one white space table. In
 * both sources an empty piece means the end, so neither passes on an empty piece while more may
 * follow.
 */
#include "line_text.h"

#include <cstdint>
#include <utility>

namespace tessaline {
namespace {

// Decodes one UTF-8 character at `at`; false when the bytes are not UTF-8.
bool next_code_point(std::string_view s, std::size_t& at, std::uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return false;
  // The masks keep the payload bits of the first byte, and each later byte adds six: c2 a0 gives
  // 2, then (2 << 6) | 0x20 = 0xa0.
  cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char ck = static_cast<unsigned char>(s[at + k]);
    if ((ck & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (ck & 0x3f);
  }
  at += len;
  return true;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// A valid start of a character that the bytes end before its last byte.
bool cut_short(std::string_view rest) {
  const unsigned char c = static_cast<unsigned char>(rest[0]);
  const std::size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (length == 0 || rest.size() >= length) return false;
  for (std::size_t k = 1; k < rest.size(); ++k) {
    if ((static_cast<unsigned char>(rest[k]) & 0xc0) != 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_blank(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::uint32_t cp = 0;
    if (!next_code_point(line, at, cp) || !is_unicode_space(cp)) return false;
  }
  return true;
}

std::size_t text_start(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t next = at;
    std::uint32_t cp = 0;
    if (!next_code_point(bytes, next, cp)) {
      // Not UTF-8 is text, unless it is only a character cut short by the end.
      return cut_short(bytes.substr(at)) ? std::string_view::npos : at;
    }
    if (!is_unicode_space(cp)) return at;
    at = next;
  }
  return std::string_view::npos;
}

std::string_view HeadThenRest::next() {
  // The head is emptied as it is handed out, so it comes once; an empty head is skipped, as it
  // would read as the end.
  if (!head_.empty()) return std::exchange(head_, std::string_view());
  return rest_.next();
}

std::string_view LineParts::next() {
  for (;;) {
    if (done_) return {};
    LineReader::Line part;
    if (pending_) {
      part = *std::exchange(pending_, std::nullopt);
    } else if (!fetch(part)) {
      done_ = true;
      return {};
    }
    if (held_cr_) {
      held_cr_ = false;
      // A CR that ended a part is the line's last byte only if nothing follows.
      if (!(part.complete && part.text.empty())) {
        // The part waits while the held CR goes out first: "ab\r" then "cd" comes out as "ab",
        // "\r", "cd".
        pending_ = part;
        return "\r";
      }
    }
    if (part.text.ends_with('\r')) {
      part.text.remove_suffix(1);
      held_cr_ = !part.complete;
    }
    done_ = part.complete;
    // A part that was only a CR is now empty, so the loop goes on instead of signalling the end.
    if (!part.text.empty()) return part.text;
  }
}

void LineParts::finish() {
  while (!next().empty()) {
  }
}

bool LineParts::fetch(LineReader::Line& part) {
  if (!first_taken_) {
    first_taken_ = true;
    // The caller has already taken this part from the reader; it is marked incomplete so that
    // reading continues.
    part = LineReader::Line{first_, false};
    return true;
  }
  auto got = input_.next_part();
  if (!got) {
    error_ = got.error();
    return false;
  }
  part = *got;
  return true;
}

}  // namespace tessaline
