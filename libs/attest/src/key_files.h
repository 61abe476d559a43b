// Key files read into libcrypto keys: the PEM block with OpenSSL's PEM
// reader, the DER inside it with OpenSSL's decoders, and the refusals every
// platform gives alike (see KeyFault). libcrypto takes BER, padded and
// indefinite lengths included, wherever it takes DER; key files are held to
// DER here, so that a key has one file form, the one its key id is taken over.
//
// Nothing here keeps the text or the private key's bytes: what is read is
// cleansed before it is freed. Callable from any thread; nothing here throws
// but std::bad_alloc.
#pragma once

#include <openssl/ec.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attest/keys.h"

namespace attest {

inline constexpr std::string_view kPrivateLabel = "PRIVATE KEY";
inline constexpr std::string_view kPublicLabel = "PUBLIC KEY";

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;
using OwnedKey = Owned<EC_KEY, EC_KEY_free>;

// Sets libcrypto up once per process as the whole library uses it: no
// configuration file, no error texts, and on Linux random bytes straight
// from the system (see keys.cpp). Called before any other libcrypto call.
void prepare_libcrypto();

// Random bytes from the system's source, the one libcrypto signs with. On
// POSIX they are read directly: RAND_bytes would set up libcrypto's legacy
// generator front, whose clean-up at exit leaves 64 bytes behind (OpenSSL
// 3.0's ossl_rand_cleanup_int), which the leak checker reports.
bool random_bytes(unsigned char* buffer, int count);

// An unencrypted PKCS#8 "PRIVATE KEY" holding an ECPrivateKey on P-256 whose
// public point, when the file carries it, is uncompressed and its own.
std::expected<OwnedKey, KeyError> read_private_key(std::string_view pem);

// A SubjectPublicKeyInfo "PUBLIC KEY" of a P-256 key, byte for byte what
// public_key_der gives for it.
std::expected<OwnedKey, KeyError> read_public_key(std::string_view pem);

// Every "PUBLIC KEY" block of a keyring, each as read_public_key reads one,
// in order; the first block refused ends the read.
std::expected<std::vector<OwnedKey>, KeyringError> read_public_keys(std::string_view pem);

// The SubjectPublicKeyInfo DER: the curve named, the point uncompressed.
std::string public_key_der(const EC_KEY* key);

// The first 16 lowercase hexadecimal digits of the SHA-256 of public_key_der.
std::string key_id_of(const EC_KEY* key);

// SHA-256 through the low-level interface. OpenSSL 3's one-call SHA256()
// goes through the provider path, whose set-up costs every process that
// signs about 1.5 ms.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace attest
