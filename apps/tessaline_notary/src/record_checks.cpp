#include "record_checks.h"

namespace tessaline {
namespace {

Mismatch check_seal(const orsellan::DigitalNotary& notary, const orsellan::NotarySignature& seal,
                    const orsellan::HexDigest& digest) {
  if (seal.document_hash != digest) return "document digest differs";
  // The seal's name is derived from the digest and the seal; a stored record
  // whose name was altered is not the record that was issued.
  if (!notary.verify_digest(digest, seal) ||
      seal.seal_id != orsellan::seal_id_for(seal.document_hash, seal.signature_hex)) {
    return "seal does not match";
  }
  return std::nullopt;
}

Mismatch check_token(const orsellan::TimestampAuthority& tsa, const orsellan::TimestampToken& token,
                     const orsellan::HexDigest& digest) {
  if (token.payload_hash != digest) return "document digest differs";
  // The token signature does not cover the authority's name, so it is
  // compared here.
  if (token.authority != tsa.authority_name()) return "authority differs";
  if (!tsa.verify_token_digest(token, digest)) return "token signature does not match";
  return std::nullopt;
}

}  // namespace

Mismatch Verifier::check(const Record& record, const orsellan::HexDigest& digest) const {
  if (const auto* seal = std::get_if<orsellan::NotarySignature>(&record)) return check_seal(notary_, *seal, digest);
  if (const auto* token = std::get_if<orsellan::TimestampToken>(&record)) return check_token(tsa_, *token, digest);
  const auto& bundle = std::get<orsellan::EvidenceBundle>(record);
  Mismatch mismatch = check_seal(notary_, bundle.notary_signature, digest);
  if (!mismatch) mismatch = check_token(tsa_, bundle.timestamp_token, digest);
  return mismatch;
}

}  // namespace tessaline
