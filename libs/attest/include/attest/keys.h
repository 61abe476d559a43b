// ECDSA P-256 with SHA-256: key pairs, signatures and key ids, through
// OpenSSL's libcrypto on every platform. A signature made on one platform
// verifies on the other and with the `openssl` command
// (`openssl dgst -sha256 -verify`).
//
// Keys are PEM files: the private key as unencrypted PKCS#8 ("PRIVATE KEY"),
// the public key as SubjectPublicKeyInfo ("PUBLIC KEY"), the forms that
// `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256` and
// `openssl pkey -pubout` write, in DER (a file libcrypto would read only as
// BER is refused as damaged). A key id is the first 16 hexadecimal digits
// (lower case) of the SHA-256 of the public key's DER, the curve named and
// the point uncompressed: `openssl pkey -pubin -outform DER | openssl dgst -sha256`.
//
// Signing draws a fresh nonce for every signature from the system's random
// source (on Windows through libcrypto's generator, which the system seeds). Keys are immutable once loaded; one thread at a time may use
// each. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace attest {

inline constexpr std::string_view kAlgorithm = "ecdsa-p256-sha256";

// Why a key file was refused.
enum class KeyFault {
  NotPem,        // no PEM block in it
  PublicGiven,   // a public key where a private key belongs
  PrivateGiven,  // a private key where a public key belongs
  OtherPem,      // another PEM block: a certificate, an encrypted or an "EC PRIVATE KEY" key, ...
  Damaged,       // the block's contents are not a key of its kind
  NotP256,       // a key of another algorithm or curve
  ExplicitCurve, // the curve spelt out as parameters instead of named
};

struct KeyError {
  KeyFault fault;
  std::string label;   // for OtherPem: the PEM block's label
  std::string wanted;  // for OtherPem: the label expected
};

// Which block of a keyring was refused (counted from 1), and why.
struct KeyringError {
  std::size_t block;
  KeyError error;
};

// What is wrong, as the end of a sentence about the file: "is a public key,
// not a private key", "is not an ECDSA P-256 key", ...
std::string describe(const KeyError& error);

// A failure of libcrypto (no random source, no memory), with its error code.
struct CryptoError {
  std::string message;
};

class SigningKey {
 public:
  static std::expected<SigningKey, KeyError> from_pem(std::string_view pem);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // The DER ECDSA-Sig-Value over SHA-256 of the message.
  std::expected<std::string, CryptoError> sign(std::string_view message) const;

  const std::string& key_id() const { return key_id_; }

  struct State;  // the backend's

 private:
  SigningKey(std::unique_ptr<State> state, std::string key_id);
  std::unique_ptr<State> state_;
  std::string key_id_;
};

class VerifyingKey {
 public:
  static std::expected<VerifyingKey, KeyError> from_pem(std::string_view pem);
  // A keyring: one "PUBLIC KEY" block per key, each as from_pem reads one
  // (a key's successors kept beside it, so that records attested before a
  // key was replaced still check). At least one key; every block must be one.
  static std::expected<std::vector<VerifyingKey>, KeyringError> keyring_from_pem(std::string_view pem);

  VerifyingKey(VerifyingKey&&) noexcept;
  VerifyingKey& operator=(VerifyingKey&&) noexcept;
  ~VerifyingKey();

  // True when the DER signature is this key's over SHA-256 of the message.
  // A signature that is not DER never verifies.
  bool verify(std::string_view message, std::string_view der_signature) const;

  const std::string& key_id() const { return key_id_; }

  struct State;

 private:
  VerifyingKey(std::unique_ptr<State> state, std::string key_id);
  std::unique_ptr<State> state_;
  std::string key_id_;
};

// A new key pair from the system's random source, as the two PEM files' texts.
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
  std::string key_id;
};
std::expected<KeyPair, CryptoError> generate_key_pair();

}  // namespace attest
