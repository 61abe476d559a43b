// SHA-256 (FIPS 180-4), fed in pieces, and lowercase hexadecimal rendering.
// Computed by OpenSSL's libcrypto, linked statically on every platform, which
// uses the processor's SHA instructions where it has them.
//
// A Sha256 is used by one thread at a time. Nothing here fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orsellan {

using Digest = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal characters, high nibble first. Digests are
// compared as these texts, byte for byte, so an upper-case form never matches.
using HexDigest = std::string;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view bytes);
  // Ends the computation; the object must not be fed again afterwards.
  Digest finish();

 private:
  alignas(16) std::byte state_[256];
};

Digest sha256(std::string_view bytes);
HexDigest sha256_hex(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The same text, written over `out` (its storage kept).
void write_hex_lower(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace orsellan
