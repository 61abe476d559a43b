// Windows CNG: the system's SHA-256, which uses the processor's SHA
// instructions where it has them. The algorithm provider is opened once per
// process; each Sha256 owns one hash object, allocated by CNG.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "orsellan/digest.h"

namespace orsellan {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// A failure here means the system lacks SHA-256 or memory; no caller can
// recover, and an exception ends the process with its message.
void require(NTSTATUS status, const char* what) {
  if (!succeeded(status)) throw std::runtime_error(std::string("SHA-256 (CNG) failed in ") + what);
}

BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    require(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
            "BCryptOpenAlgorithmProvider");
    return opened;
  }();
  return handle;
}

BCRYPT_HASH_HANDLE& handle_in(std::byte* state) {
  return *std::launder(reinterpret_cast<BCRYPT_HASH_HANDLE*>(state));
}

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(BCRYPT_HASH_HANDLE) <= sizeof(state_));
  BCRYPT_HASH_HANDLE& hash = *new (state_) BCRYPT_HASH_HANDLE(nullptr);
  require(::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
}

Sha256::~Sha256() {
  if (BCRYPT_HASH_HANDLE hash = handle_in(state_)) ::BCryptDestroyHash(hash);
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes a 32-bit length; feed larger spans in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
    require(::BCryptHashData(handle_in(state_), const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n), 0),
            "BCryptHashData");
    bytes = bytes.subspan(n);
  }
  return *this;
}

Digest Sha256::finish() {
  Digest out;
  require(::BCryptFinishHash(handle_in(state_), out.data(), static_cast<ULONG>(out.size()), 0), "BCryptFinishHash");
  return out;
}

}  // namespace orsellan
