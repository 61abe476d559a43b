// DER encodings for the token writer (see der_writer.h).
#include "der_writer.h"

#include <algorithm>

namespace attest::der {

void append_header(std::string& out, unsigned char tag, std::size_t length) {
  out.push_back(static_cast<char>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  unsigned char bytes[sizeof length];
  int count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<unsigned char>(rest & 0xFF);
  out.push_back(static_cast<char>(0x80 | count));
  while (count > 0) out.push_back(static_cast<char>(bytes[--count]));
}

void append(std::string& out, unsigned char tag, std::string_view content) {
  append_header(out, tag, content.size());
  out.append(content);
}

std::string tlv(unsigned char tag, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 6);
  append(out, tag, content);
  return out;
}

namespace {

// Big-endian magnitude bytes, without leading zeros, to INTEGER content.
std::string content_of_magnitude(std::string magnitude) {
  const auto first = magnitude.find_first_not_of('\0');
  magnitude.erase(0, first == std::string::npos ? magnitude.size() : first);
  if (magnitude.empty() || (static_cast<unsigned char>(magnitude[0]) & 0x80) != 0) magnitude.insert(0, 1, '\0');
  return magnitude;
}

}  // namespace

std::string unsigned_content(std::uint64_t value) {
  std::string magnitude(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) magnitude[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  return content_of_magnitude(std::move(magnitude));
}

std::string decimal_content(std::string_view digits) {
  // Base-256 digits, least significant first: times ten plus the digit.
  std::vector<unsigned char> little;
  for (const char c : digits) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (auto& byte : little) {
      const unsigned value = byte * 10u + carry;
      byte = static_cast<unsigned char>(value & 0xFF);
      carry = value >> 8;
    }
    if (carry != 0) little.push_back(static_cast<unsigned char>(carry));
  }
  return content_of_magnitude(std::string(little.rbegin(), little.rend()));
}

std::string set_of_content(std::vector<std::string> elements) {
  std::sort(elements.begin(), elements.end(), [](const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    // char_traits<char> compares as unsigned char, as DER orders octets.
    const int order = std::char_traits<char>::compare(a.data(), b.data(), common);
    if (order != 0) return order < 0;
    // One is a prefix of the other: the longer is padded by nothing, the
    // shorter by zeros, so it sorts first unless the rest is all zero.
    const std::string& longer = a.size() > b.size() ? a : b;
    const bool rest_is_zero = std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(common), longer.end(),
                                          [](char c) { return c == '\0'; });
    return !rest_is_zero && a.size() < b.size();
  });
  std::string content;
  for (const auto& element : elements) content += element;
  return content;
}

}  // namespace attest::der
