// libcrypto's low-level SHA-256 interface, on every platform: linked
// statically, it starts in a fraction of the time the provider (EVP) path
// needs, and hashes as fast (the same assembly, SHA instructions included).
#include <openssl/sha.h>

#include <new>

#include "orsellan/digest.h"

namespace orsellan {
namespace {
SHA256_CTX* context(std::byte* state) { return std::launder(reinterpret_cast<SHA256_CTX*>(state)); }
}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= sizeof(state_));
  SHA256_Init(new (state_) SHA256_CTX);
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  SHA256_Update(context(state_), bytes.data(), bytes.size());
  return *this;
}

Digest Sha256::finish() {
  Digest out;
  SHA256_Final(out.data(), context(state_));
  return out;
}

}  // namespace orsellan
