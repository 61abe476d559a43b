// Windows CNG: BCRYPT_ECDSA_P256_ALGORITHM for keys and signatures, and
// CNG's SHA-256. CNG reads and writes neither PEM nor DER, so der.h does: CNG
// takes keys as its own blobs (X, Y and the private scalar) and signatures as
// r then s.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "attest/der.h"
#include "attest/keys.h"
#include "key_files.h"

namespace attest {
namespace {

// An NTSTATUS carries its severity in the top bits, so errors and warnings are negative as a
// signed number: 0xC0000225 fails this test, while 0 and the informational codes pass.
bool succeeded(NTSTATUS status) { return status >= 0; }

// The text is "0x" and eight hex digits, 10 characters and the terminator, so it fits the 16
// bytes.
CryptoError crypto_error(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return CryptoError{std::string(what) + " failed with status " + code};
}

// The providers are opened once per process; nothing when the system has none.
BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE opened = nullptr;
  return succeeded(::BCryptOpenAlgorithmProvider(&opened, algorithm, nullptr, 0)) ? opened : nullptr;
}
// The function-local static makes the first call open the provider, even when several threads race
// for it. A null result is kept as well, so a failed open is not tried again. Callers borrow the
// handle and must not close it.
BCRYPT_ALG_HANDLE ecdsa_provider() {
  static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_ECDSA_P256_ALGORITHM);
  return handle;
}
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA256_ALGORITHM);
  return handle;
}

using Digest = std::array<std::uint8_t, 32>;

// Hashes in one pass and hands any CNG failure back as an error, which key_id_of, sign and verify
// each turn into their own kind of result.
std::expected<Digest, CryptoError> sha256(std::string_view bytes) {
  Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // An absent provider becomes a failing status, so it leaves through the same check as a failed
  // call. The null secret asks for a plain hash, not a keyed one.
  NTSTATUS status = sha256_provider() ? ::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0)
                                      : static_cast<NTSTATUS>(0xC0000225);  // STATUS_NOT_FOUND
  if (!succeeded(status)) return std::unexpected(crypto_error("BCryptCreateHash", status));
  // BCryptHashData takes its length as a 32-bit ULONG, so longer input goes in pieces of 1 GiB:
  // 2.5 GiB makes two full pieces and one of half a GiB. Empty input skips the loop and gets the
  // digest of no bytes.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < bytes.size() && succeeded(status); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    // The cast is there because CNG's parameter is not const; the call only reads the bytes.
    status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                              static_cast<ULONG>(piece.size()), 0);
  }
  // A failure in the loop skips this step and keeps its status. The hash object is destroyed
  // before that status is looked at, so neither outcome leaks it.
  if (succeeded(status)) status = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  ::BCryptDestroyHash(hash);
  if (!succeeded(status)) return std::unexpected(crypto_error("SHA-256", status));
  return digest;
}

// The id depends on the point alone, so a private key, its public key and a freshly generated pair
// all get the same one. It is empty when the digest could not be made.
std::string key_id_of(const der::Point& point) {
  const auto digest = sha256(der::write_public_key(point));
  return digest ? key_id_from_digest(*digest) : std::string();
}

// CNG's key blob: its header, then X, Y and, for a private key, the scalar.
std::vector<UCHAR> blob(ULONG magic, const der::Point& point, const der::Scalar* d) {
  // 32 is the byte length of each number that follows. With the 8-byte header, a public blob has 8
  // + 64 = 72 bytes and a private one 72 + 32 = 104.
  BCRYPT_ECCKEY_BLOB header{magic, 32};
  std::vector<UCHAR> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), point.begin(), point.end());
  if (d != nullptr) out.insert(out.end(), d->begin(), d->end());
  return out;
}

// Takes the blob by value because it wipes it, private scalar included. The status is dropped:
// callers see a null handle for any failure, an absent provider included.
BCRYPT_KEY_HANDLE import(const wchar_t* type, std::vector<UCHAR> bytes) {
  BCRYPT_KEY_HANDLE key = nullptr;
  const NTSTATUS status = ecdsa_provider() ? ::BCryptImportKeyPair(ecdsa_provider(), nullptr, type, &key, bytes.data(),
                                                                   static_cast<ULONG>(bytes.size()), 0)
                                           : static_cast<NTSTATUS>(0xC0000225);
  // Done on success and failure alike. Unlike a plain memset of a buffer about to be freed, this
  // call is not optimised away.
  SecureZeroMemory(bytes.data(), bytes.size());
  return succeeded(status) ? key : nullptr;
}

// Sole owner of one CNG key handle. The declared move constructor rules out copying, which would
// destroy the handle twice.
struct Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  explicit Key(BCRYPT_KEY_HANDLE h) : handle(h) {}
  // The source is left null, so its destructor does nothing.
  Key(Key&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  ~Key() {
    if (handle != nullptr) ::BCryptDestroyKey(handle);
  }
};

// The digest comes by value since CNG wants a non-const pointer. A der::Point serves as the buffer
// because it has the right size: r fills the first 32 bytes and s the last 32.
std::expected<der::Point, CryptoError> sign_digest(BCRYPT_KEY_HANDLE key, Digest digest) {
  der::Point r_then_s{};
  ULONG written = 0;
  const NTSTATUS status = ::BCryptSignHash(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                           r_then_s.data(), static_cast<ULONG>(r_then_s.size()), &written, 0);
  // A shorter result would leave zeros at the end that read as part of s.
  if (!succeeded(status) || written != r_then_s.size()) return std::unexpected(crypto_error("BCryptSignHash", status));
  return r_then_s;
}

// Compares with 0 instead of calling succeeded, so that no other non-negative status counts as a
// match.
bool verify_digest(BCRYPT_KEY_HANDLE key, Digest digest, der::Point r_then_s) {
  return ::BCryptVerifySignature(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()), r_then_s.data(),
                                 static_cast<ULONG>(r_then_s.size()), 0) == 0;
}

// The private key signs what its public point verifies: CNG imports a
// scalar and a point that do not belong together without a word.
bool consistent(BCRYPT_KEY_HANDLE private_key, const der::Point& point) {
  // Built from the claimed point alone, so the check does not lean on what the private handle
  // holds.
  const Key public_key(import(BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, point, nullptr)));
  // Any fixed digest would do, as the signature is dropped after the check; the remaining bytes
  // are zero.
  const Digest probe{0x6b, 0x65, 0x79};
  const auto signature = sign_digest(private_key, probe);
  // The handle and the signature are tested first because verify_digest needs both.
  return public_key.handle != nullptr && signature && verify_digest(public_key.handle, probe, *signature);
}

// Returns the bare unexpected, so one helper serves functions with different value types.
std::unexpected<KeyError> refused(KeyFault fault) { return std::unexpected(KeyError{fault, "", ""}); }

// Checks the PEM framing before the label, so text without a block is NotPem whatever was wanted.
std::expected<der::PemBlock, KeyError> read_pem(std::string_view text, std::string_view wanted) {
  auto block = der::read_pem(text);
  if (!block) return refused(block.error() == der::PemFault::NoBlock ? KeyFault::NotPem : KeyFault::Damaged);
  if (auto fault = label_fault(block->label, wanted)) return std::unexpected(*fault);
  // The result has another error type than block, so without the move the contents would be
  // copied.
  return std::move(*block);
}

KeyFault key_fault(der::KeyFault fault) {
  return fault == der::KeyFault::NotP256 ? KeyFault::NotP256 : KeyFault::Damaged;
}

}  // namespace

// The header only declares State, which keeps CNG's types out of it.
struct SigningKey::State {
  Key key;
};
struct VerifyingKey::State {
  Key key;
};

SigningKey::SigningKey(std::unique_ptr<State> state, std::string key_id)
    : state_(std::move(state)), key_id_(std::move(key_id)) {}
// Defaulted here and not in the class, because unique_ptr can destroy a State only where the type
// is complete.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, KeyError> SigningKey::from_pem(std::string_view pem) {
  const auto block = read_pem(pem, kPrivateLabel);
  if (!block) return std::unexpected(block.error());
  auto key = der::read_private_key(block->der);
  if (!key) return refused(key_fault(key.error()));
  // The point is optional in the key's encoding, but CNG's private blob needs X and Y, and nothing
  // here computes them from the scalar.
  if (!key->public_point) return refused(KeyFault::PublicPointMissing);
  Key handle(import(BCRYPT_ECCPRIVATE_BLOB, blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, *key->public_point, &key->d)));
  // Wiped before the check below, so both of its outcomes leave the decoded scalar cleared.
  SecureZeroMemory(key->d.data(), key->d.size());
  // The null test comes first, since consistent signs with the handle.
  if (handle.handle == nullptr || !consistent(handle.handle, *key->public_point)) return refused(KeyFault::Damaged);
  std::string id = key_id_of(*key->public_point);
  // Moving empties the local Key, so the handle now lives exactly as long as the State.
  return SigningKey(std::make_unique<State>(State{std::move(handle)}), std::move(id));
}

std::expected<std::string, CryptoError> SigningKey::sign(std::string_view message) const {
  const auto digest = sha256(message);
  if (!digest) return std::unexpected(digest.error());
  const auto r_then_s = sign_digest(state_->key.handle, *digest);
  if (!r_then_s) return std::unexpected(r_then_s.error());
  return der::write_signature(*r_then_s);
}

VerifyingKey::VerifyingKey(std::unique_ptr<State> state, std::string key_id)
    : state_(std::move(state)), key_id_(std::move(key_id)) {}
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

std::expected<VerifyingKey, KeyError> VerifyingKey::from_pem(std::string_view pem) {
  const auto block = read_pem(pem, kPublicLabel);
  if (!block) return std::unexpected(block.error());
  const auto point = der::read_public_key(block->der);
  if (!point) return refused(key_fault(point.error()));
  Key handle(import(BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, *point, nullptr)));
  if (handle.handle == nullptr) return refused(KeyFault::Damaged);
  std::string id = key_id_of(*point);
  return VerifyingKey(std::make_unique<State>(State{std::move(handle)}), std::move(id));
}

// Malformed DER, a failed hash and a wrong signature all give false; the caller cannot tell them
// apart.
bool VerifyingKey::verify(std::string_view message, std::string_view der_signature) const {
  const auto r_then_s = der::read_signature(der_signature);
  const auto digest = sha256(message);
  return r_then_s && digest && verify_digest(state_->key.handle, *digest, *r_then_s);
}

std::expected<KeyPair, CryptoError> generate_key_pair() {
  if (ecdsa_provider() == nullptr) return std::unexpected(CryptoError{"the system offers no ECDSA P-256"});
  BCRYPT_KEY_HANDLE generated = nullptr;
  NTSTATUS status = ::BCryptGenerateKeyPair(ecdsa_provider(), &generated, 256, 0);
  if (!succeeded(status)) return std::unexpected(crypto_error("BCryptGenerateKeyPair", status));
  // Owned before it is finalized, so each error return below destroys it.
  const Key key(generated);
  // CNG lets a new key be used or exported only after this call.
  status = ::BCryptFinalizeKeyPair(key.handle, 0);
  if (!succeeded(status)) return std::unexpected(crypto_error("BCryptFinalizeKeyPair", status));
  // 96 is X, Y and the scalar at 32 bytes each, 104 bytes with the header.
  std::vector<UCHAR> exported(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  ULONG written = 0;
  status = ::BCryptExportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, exported.data(),
                             static_cast<ULONG>(exported.size()), &written, 0);
  if (!succeeded(status) || written != exported.size()) {
    return std::unexpected(crypto_error("BCryptExportKey", status));
  }
  der::Point point;
  der::Scalar d;
  // The point is read from offset 8 and the scalar from 8 + 64 = 72, the same layout blob writes.
  std::memcpy(point.data(), exported.data() + sizeof(BCRYPT_ECCKEY_BLOB), point.size());
  std::memcpy(d.data(), exported.data() + sizeof(BCRYPT_ECCKEY_BLOB) + point.size(), d.size());
  SecureZeroMemory(exported.data(), exported.size());
  KeyPair pair{der::write_pem(kPrivateLabel, der::write_private_key(d, point)),
               der::write_pem(kPublicLabel, der::write_public_key(point)), key_id_of(point)};
  SecureZeroMemory(d.data(), d.size());
  return pair;
}

}  // namespace attest
