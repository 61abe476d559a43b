// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4),
// as `openssl base64 -A` reads and writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace attest {

std::string base64_encode(std::string_view bytes);

// Nothing unless the text is exactly what base64_encode gives for some bytes:
// no white space, padding only at the end, and no bits set after the last byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace attest
