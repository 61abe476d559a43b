/*
 * Decides whether text is nothing but Unicode white space, and joins the parts of a long line into
 * one text. BlankWatch and LineParts are both pulled through next(), where an empty piece means
 * the end. In the bridge a BlankWatch reads from a LineParts, so the final CR is gone before
 * blankness is judged, and neither holds the line whole.
 */
#include "bridge/line_text.h"

#include <algorithm>
#include <utility>

#include "utf8/utf8.h"

namespace tessaline {
namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

bool is_blank(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const utf8::Decoded c = utf8::decode(line, at);
    if (c.status != utf8::Status::Ok || !is_unicode_space(c.code_point)) return false;
    at += c.length;
  }
  return true;
}

std::string_view BlankWatch::next() {
  const std::string_view piece = line_.next();
  if (piece.empty()) {
    ended_ = true;
    if (pending_size_ > 0) blank_ = false;  // a character cut short by the end
  } else if (blank_) {
    look(piece);
  }
  return piece;
}

bool BlankWatch::rest_is_blank() {
  while (blank_ && !ended_) next();
  return blank_;
}

void BlankWatch::look(std::string_view piece) {
  std::size_t at = 0;
  while (pending_size_ > 0 && at < piece.size()) {  // complete the character cut by the last piece
    // A UTF-8 character has at most four bytes, so pending_ cannot overflow: E3, then E3 80, are
    // Truncated, and E3 80 80 decodes as U+3000.
    pending_[pending_size_++] = piece[at++];
    const utf8::Decoded c = utf8::decode(std::string_view(pending_, pending_size_), 0);
    if (c.status == utf8::Status::Truncated) continue;
    pending_size_ = 0;
    if (c.status != utf8::Status::Ok || !is_unicode_space(c.code_point)) {
      blank_ = false;
      return;
    }
  }
  while (at < piece.size()) {
    const utf8::Decoded c = utf8::decode(piece, at);
    if (c.status == utf8::Status::Truncated) {
      // No earlier bytes are waiting here, since the loop above leaves input over only once
      // pending_size_ is 0.
      pending_size_ = piece.size() - at;
      std::copy(piece.begin() + static_cast<std::ptrdiff_t>(at), piece.end(), pending_);
      return;
    }
    if (c.status != utf8::Status::Ok || !is_unicode_space(c.code_point)) {
      blank_ = false;
      return;
    }
    at += c.length;
  }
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
        // held_cr_ is already false, so the next call treats this part as a fresh one: "x\r" then
        // "y" comes out as "x", "\r", "y".
        pending_ = part;
        return "\r";
      }
    }
    if (part.text.ends_with('\r')) {
      part.text.remove_suffix(1);
      held_cr_ = !part.complete;
    }
    done_ = part.complete;
    // An empty piece would read as the end, so a part that was only a CR leads on to the next
    // part.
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
