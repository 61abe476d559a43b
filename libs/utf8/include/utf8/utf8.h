// UTF-8 as RFC 3629 defines it: one to four bytes a character, no overlong
// forms, no UTF-16 surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// Header-only and free of dependencies, so that every library may use it.
//
// decode() reads one character. A fault names the first byte that cannot
// belong to a well-formed character, so that a reader can point at it; bytes
// that end inside a character that was well-formed so far are Truncated, so
// that a reader of a text in parts can wait for more. Nothing here throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

enum class Status {
  Ok,         // a character: code_point, in `length` bytes
  Invalid,    // the byte at `at + length` can neither begin nor continue one
  Truncated,  // the bytes end after the `length` bytes that begin one
};

struct Decoded {
  Status status;
  char32_t code_point;  // Ok only; 0 otherwise
  std::size_t length;   // Ok: the character's bytes (1 to 4); else the well-formed bytes before the fault
};

namespace detail {

// What a lead byte allows: the character's length (0: none begins with this
// byte) and the range of the byte after it. That range is what rules out
// overlong forms (after E0 and F0), surrogates (after ED) and values above
// U+10FFFF (after F4); every later byte is 80..BF.
struct Lead {
  unsigned char length;
  unsigned char low;
  unsigned char high;
};

struct LeadTable {
  Lead of[256];
};

constexpr LeadTable make_lead_table() {
  LeadTable t{};
  for (int c = 0; c < 256; ++c) {
    Lead& lead = t.of[c];
    lead = {0, 0x80, 0xbf};
    if (c < 0x80) lead.length = 1;
    else if (c >= 0xc2 && c <= 0xdf) lead.length = 2;
    else if (c >= 0xe0 && c <= 0xef) lead.length = 3;
    else if (c >= 0xf0 && c <= 0xf4) lead.length = 4;
    if (c == 0xe0) lead.low = 0xa0;
    if (c == 0xed) lead.high = 0x9f;
    if (c == 0xf0) lead.low = 0x90;
    if (c == 0xf4) lead.high = 0x8f;
  }
  return t;
}

// A table because readers check every non-ASCII character with it: a lookup
// beats a chain of comparisons there (measured on the JSON reader).
inline constexpr LeadTable kLeads = make_lead_table();

}  // namespace detail

// The number of bytes (1 to 4) in a character that begins with `lead`, or 0
// when none does: continuation bytes, C0 and C1 (only ever overlong), F5..FF.
constexpr std::size_t sequence_length(unsigned char lead) { return detail::kLeads.of[lead].length; }

// The character that begins at bytes[at]; requires at < bytes.size(). Reads
// no byte past the character (nor past the end of `bytes`).
constexpr Decoded decode(std::string_view bytes, std::size_t at) {
  const unsigned char first = static_cast<unsigned char>(bytes[at]);
  if (first < 0x80) return {Status::Ok, first, 1};
  const detail::Lead lead = detail::kLeads.of[first];
  if (lead.length == 0) return {Status::Invalid, 0, 0};
  const std::size_t available = bytes.size() - at;
  unsigned char low = lead.low, high = lead.high;
  char32_t code_point = first & (0x7f >> lead.length);
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (k >= available) return {Status::Truncated, 0, k};
    const unsigned char next = static_cast<unsigned char>(bytes[at + k]);
    if (next < low || next > high) return {Status::Invalid, 0, k};
    code_point = (code_point << 6) | (next & 0x3f);
    low = 0x80;
    high = 0xbf;
  }
  return {Status::Ok, code_point, lead.length};
}

// True when all of `bytes` is well-formed UTF-8 (the empty text is).
constexpr bool is_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Decoded c = decode(bytes, at);
    if (c.status != Status::Ok) return false;
    at += c.length;
  }
  return true;
}

// Appends the UTF-8 form of a Unicode scalar value. Anything else (a
// surrogate, a value above U+10FFFF) is the caller's fault: it is not checked
// and gives bytes that are not UTF-8.
inline void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

}  // namespace utf8
