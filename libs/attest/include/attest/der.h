// The two PEM key forms and the ECDSA signature of P-256, read and written
// byte for byte: PEM armour, unencrypted PKCS#8 private keys, SubjectPublicKeyInfo
// public keys and ECDSA-Sig-Value signatures. Used where the platform has no
// parser of its own (Windows CNG); platform-neutral and fuzzed.
//
// Readers accept only DER (definite, minimal lengths; minimal, non-negative
// integers; nothing after the outermost value) and never read past their
// input. Writers produce exactly the bytes OpenSSL writes for the same key:
// a named curve, the point uncompressed, the private scalar as 32 bytes.
// Nothing here throws but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace attest::der {

// A P-256 point as X then Y, 32 bytes each, big-endian.
using Point = std::array<std::uint8_t, 64>;
using Scalar = std::array<std::uint8_t, 32>;

struct PemBlock {
  std::string label;  // "PRIVATE KEY", "PUBLIC KEY", ...
  std::string der;
};

enum class PemFault {
  NoBlock,  // no "-----BEGIN <label>-----" line
  Damaged,  // a BEGIN line, then no matching END line or a body that is not base64
};

// The first PEM block in the text: text before its BEGIN line is skipped, as
// are line breaks (LF or CR LF) and the spaces and tabs around lines in its
// body. Encapsulated headers ("Proc-Type: ...") are refused as Damaged.
std::expected<PemBlock, PemFault> read_pem(std::string_view text);

// The block with the body in lines of 64 characters, every line ending in LF.
std::string write_pem(std::string_view label, std::string_view der);

enum class KeyFault {
  Damaged,  // not the DER of that structure
  NotP256,  // well formed, but another algorithm or curve
};

struct PrivateKey {
  Scalar d;                           // 1 <= d < the group order
  std::optional<Point> public_point;  // absent when the file does not carry it
};

// PKCS#8 PrivateKeyInfo (version 0, or 1 with its optional members) holding
// an id-ecPublicKey key on prime256v1 (an ECPrivateKey, version 1).
std::expected<PrivateKey, KeyFault> read_private_key(std::string_view der);
std::string write_private_key(const Scalar& d, const Point& public_point);

// SubjectPublicKeyInfo of an id-ecPublicKey key on prime256v1, the point
// uncompressed (a compressed point is Damaged).
std::expected<Point, KeyFault> read_public_key(std::string_view der);
std::string write_public_key(const Point& public_point);

// ECDSA-Sig-Value: SEQUENCE { r INTEGER, s INTEGER }, as r then s in 32 bytes
// each. Nothing when it is not DER or an integer does not fit in 32 bytes; a
// zero is returned as it is (the verifier refuses it).
std::optional<Point> read_signature(std::string_view der);
std::string write_signature(const Point& r_then_s);

}  // namespace attest::der
