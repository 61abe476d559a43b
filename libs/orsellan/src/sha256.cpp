// The parts of the SHA-256 interface that are the same on every backend.
#include "orsellan/digest.h"

namespace orsellan {

Sha256& Sha256::update(std::string_view bytes) {
  return update(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

HexDigest sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace orsellan
