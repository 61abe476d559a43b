// Granted TimeStampResp assembled from DER parts. What depends only on the
// identity (the certificates, the signer's identifiers and algorithms, the
// signingCertificateV2 and contentType attributes, the tsa name) is encoded
// once, by libcrypto; per token only the TSTInfo, the signingTime and
// messageDigest attributes and the signature are made. libcrypto's responder
// re-encodes every certificate and name several times per token, which cost
// three times the signature itself.
//
// The layout is the one libcrypto's responder writes (SignedData version 3;
// the signer by issuer and serial; signed attributes contentType,
// signingTime, messageDigest and signingCertificateV2 in DER order; the
// certificates, signer's first, when the request asks), and the tests hold
// the two to the same bytes but for the signing time and the signature.
// libcrypto's reader and OpenSSL's verifier read what it writes.
//
// One thread at a time (the signing context is kept between tokens).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "attest/timestamps.h"

namespace attest {

class TokenWriter {
 public:
  static std::expected<TokenWriter, CryptoError> make(const TsaIdentity::State& identity);

  TokenWriter(TokenWriter&&) noexcept;
  TokenWriter& operator=(TokenWriter&&) noexcept;
  ~TokenWriter();

  // Whether tokens can be made with these settings (a dotted policy,
  // milliseconds below 1000): nothing when they can, else the error. Kept
  // for grant(), which needs it first.
  std::optional<CryptoError> use(const TsaSettings& settings);

  // The granted response and its token for a query read by
  // read_time_stamp_query that the identity's check() passed, under the
  // settings last given to use(). The time must be in the years 1970 to
  // 9999; else an error and nothing made.
  std::expected<TimeStampAnswer, CryptoError> grant(const TimeStampQuery& query, const Issue& issue);

  struct Parts;

 private:
  explicit TokenWriter(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace attest
