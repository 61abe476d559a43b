#include "key_files.h"

namespace attest {

std::string describe(const KeyError& error) {
  switch (error.fault) {
    case KeyFault::NotPem:
      return "is not a PEM file";
    case KeyFault::PublicGiven:
      return "is a public key, not a private key";
    case KeyFault::PrivateGiven:
      return "is a private key, not a public key";
    case KeyFault::OtherPem:
      return "is a PEM '" + error.label + "', not a '" + error.wanted + "'" +
             (error.wanted == kPrivateLabel ? " (unencrypted PKCS#8)" : "");
    case KeyFault::Damaged:
      return "is damaged: its contents are not a key";
    case KeyFault::NotP256:
      return "is not an ECDSA P-256 key";
    case KeyFault::PublicPointMissing:
      return "does not carry its public key";
  }
  return "cannot be used";
}

std::optional<KeyError> label_fault(std::string_view label, std::string_view wanted) {
  if (label == wanted) return std::nullopt;
  if (label == kPublicLabel) return KeyError{KeyFault::PublicGiven, "", ""};
  if (label == kPrivateLabel) return KeyError{KeyFault::PrivateGiven, "", ""};
  return KeyError{KeyFault::OtherPem, std::string(label), std::string(wanted)};
}

std::string key_id_from_digest(const std::array<std::uint8_t, 32>& digest) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xF]);
  }
  return id;
}

}  // namespace attest
