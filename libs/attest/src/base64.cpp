// Base64 through libcrypto's EVP_EncodeBlock and EVP_DecodeBlock. The decoder
// takes more than one text for the same bytes (white space at either end,
// bits set past the last byte, padding where it decodes as zeros); its result
// is taken only when encoding it again gives the text back.
#include "attest/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace attest {
namespace {

unsigned char* writable(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length and ends what it writes with a NUL.
  constexpr std::size_t kPiece = std::size_t{3} << 20;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(writable(out) + written, bytes_of(bytes) + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(writable(out), bytes_of(text), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // The padding decodes as zero bytes, which are not the text's.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (static_cast<std::size_t>(length) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(length) - padding);
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace attest
