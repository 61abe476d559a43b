// Control characters written out in echoed texts (see printable.h).
#include "platform/printable.h"

namespace tessaline {

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative, count as below
    // 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string without_log_keys(std::string_view text) {
  static constexpr std::string_view kMark = "PRIVATE+KEY+";
  std::string out;
  for (;;) {
    const std::size_t at = text.find(kMark);
    if (at == std::string_view::npos) break;
    out += text.substr(0, at + kMark.size());
    out += "\u2026";
    // The key runs to the next space, quote or line end.
    std::size_t end = at + kMark.size();
    while (end < text.size() && text[end] != ' ' && text[end] != '\'' && text[end] != '\n') ++end;
    // The space, quote or line feed that ended the key stays in the text and is copied later; the
    // next search starts there.
    text.remove_prefix(end);
  }
  out += text;
  return out;
}

}  // namespace tessaline
