// The few DER encodings a granted time-stamp token is assembled from: a
// tag-length-value, INTEGERs from machine and decimal numbers, and the
// ordered SET OF that signed attributes must be. Values are appended to a
// string; nothing here checks what it is given beyond what the comments say.
// Callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace attest::der {

inline constexpr unsigned char kInteger = 0x02;
inline constexpr unsigned char kOctetString = 0x04;
inline constexpr unsigned char kObject = 0x06;
inline constexpr unsigned char kUtcTime = 0x17;
inline constexpr unsigned char kGeneralizedTime = 0x18;
inline constexpr unsigned char kSequence = 0x30;
inline constexpr unsigned char kSet = 0x31;
// Context-specific tags: [n] IMPLICIT on a primitive, [n] on a constructed.
inline constexpr unsigned char context_primitive(int n) { return static_cast<unsigned char>(0x80 | n); }
inline constexpr unsigned char context_constructed(int n) { return static_cast<unsigned char>(0xA0 | n); }

// The tag and the definite length in its shortest form.
void append_header(std::string& out, unsigned char tag, std::size_t length);

// Tag, length, then the content as given.
void append(std::string& out, unsigned char tag, std::string_view content);
std::string tlv(unsigned char tag, std::string_view content);

// The content octets of a non-negative INTEGER: the shortest two's
// complement form (a leading 0x00 when the top bit is set).
std::string unsigned_content(std::uint64_t value);
// The same from decimal digits (no sign, any length; "0" is zero).
std::string decimal_content(std::string_view digits);

// The content of a SET OF in DER: the elements (whole encodings) in
// ascending order, each compared as octets with the shorter padded with zero
// bytes (X.690 11.6).
std::string set_of_content(std::vector<std::string> elements);

}  // namespace attest::der
