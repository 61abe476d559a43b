// Texts the program echoes from a record, a store or a list, made safe to put
// on a terminal: a carriage return, a line feed or an escape sequence hidden
// in such a text could otherwise redraw a verdict ("Verification: FAILED"
// looking like "OK").
#pragma once

#include <string>
#include <string_view>

namespace tessaline {

// The text with each control character written out: the C0 controls and DEL
// as "\xHH" (lower-case hex), the C1 controls (U+0080 to U+009F, in UTF-8) as
// "\uHHHH". Every other byte stays as it is, so that a text without control
// characters is returned unchanged.
std::string printable(std::string_view text);

// The text with every log signing key in it (the "PRIVATE+KEY+..." text a
// key file holds, given by mistake where a path belongs) cut to
// "PRIVATE+KEY+…": an error that quotes what was given never shows one.
std::string without_log_keys(std::string_view text);

}  // namespace tessaline
