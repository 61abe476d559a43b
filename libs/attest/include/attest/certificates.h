// Certificates for a time-stamping key: a certificate request to send to a
// certification authority, and a self-signed certificate for trying the
// program out, both with extendedKeyUsage timeStamping marked critical.
//
// Subjects are written as names are shown (see timestamps.h): attributes in
// the certificate's order, separated by commas, "C=DE, O=Example, CN=Example
// TSA"; a comma inside a value is quoted ("O=\"Acme, Inc.\"") or escaped
// with a backslash ("O=Acme\, Inc.").
// Nothing here throws but std::bad_alloc; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace attest {

struct CertificateError {
  enum class Input { Key, Subject, Crypto };
  Input input;
  std::string reason;  // the end of a sentence about the input: "is damaged: ..."
};

// A PKCS#10 request (PEM "CERTIFICATE REQUEST") for the key (a time-stamping
// key as TsaIdentity takes it), signed by it, asking in an extensionRequest
// for extendedKeyUsage timeStamping, critical.
std::expected<std::string, CertificateError> make_certificate_request(std::string_view key_pem,
                                                                      std::string_view subject);

// A self-signed certificate (PEM) for the key, valid from now for `days`,
// with a random 127-bit serial: extendedKeyUsage timeStamping only and
// critical, keyUsage digitalSignature (critical), basicConstraints CA:FALSE.
// Every CN of the subject gets " (test only, self-signed)" appended (one is
// added when there is none), so no one mistakes it for a real authority's.
inline constexpr std::string_view kTestOnlyMarker = " (test only, self-signed)";
std::expected<std::string, CertificateError> make_self_signed_tsa_certificate(std::string_view key_pem,
                                                                              std::string_view subject,
                                                                              std::int64_t now_unix_seconds,
                                                                              int days);

}  // namespace attest
