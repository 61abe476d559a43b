// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4),
// the encoding of every hash and extra datum in the log's texts. Internal to
// the library, which depends on no other of the project's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tlog {

std::string base64_encode(std::string_view bytes);

// Nothing unless the text is exactly what base64_encode gives for some bytes:
// no white space, padding only at the end, and no bits set after the last byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tlog
