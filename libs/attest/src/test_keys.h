// Test support shared by the attest tests: one key pair made by openssl, and
// helpers that build key files and DER by hand, independently of libcrypto.
#pragma once

#include <string>
#include <string_view>

#include "attest/base64.h"

namespace attest::testing {

// Made by `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`,
// the public key by `openssl pkey -pubout`, the key id by
// `openssl pkey -pubin -outform DER | sha256sum`, byte for byte.
inline const std::string kPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb+Pmy1M6ZinBlx/8\n"
    "QQ8/fDAl8ZtIQ3VVGSLHGL2/nM2hRANCAAQqGUc2Z5ElCQcecRji2p8OZ64y1Jgx\n"
    "adGRMh4TLeFMwMQQjdxPKX6ScH4vQLtssUVilr/ycvcih0jHkWl2SBzh\n"
    "-----END PRIVATE KEY-----\n";
inline const std::string kPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKhlHNmeRJQkHHnEY4tqfDmeuMtSY\n"
    "MWnRkTIeEy3hTMDEEI3cTyl+knB+L0C7bLFFYpa/8nL3IodIx5Fpdkgc4Q==\n"
    "-----END PUBLIC KEY-----\n";
inline const std::string kKeyId = "b3af15ce291d7932";
// The same key's private scalar and public point (X then Y), in hexadecimal.
inline const std::string kD = "6fe3e6cb533a6629c1971ffc410f3f7c3025f19b484375551922c718bdbf9ccd";
inline const std::string kXY =
    "2a19473667912509071e7118e2da9f0e67ae32d4983169d191321e132de14cc0"  // X
    "c4108ddc4f297e92707e2f40bb6cb1456296bff272f7228748c7916976481ce1";  // Y

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A DER element: its tag, its length in the fewest bytes (up to 64 KiB), and
// the contents.
inline std::string tlv(std::string_view tag_hex, std::string_view contents) {
  std::string out = from_hex(tag_hex);
  if (contents.size() >= 0x100) {
    out.push_back('\x82');
    out.push_back(static_cast<char>(contents.size() >> 8));
  } else if (contents.size() >= 0x80) {
    out.push_back('\x81');
  }
  out.push_back(static_cast<char>(contents.size()));
  return out + std::string(contents);
}

// A PEM block as openssl writes one: the body in lines of 64 characters.
inline std::string pem_of_der(std::string_view label, std::string_view der) {
  const std::string body = base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

}  // namespace attest::testing
