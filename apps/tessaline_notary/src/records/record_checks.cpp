/*
 * Checks a record against a document digest in two independent ways: Verifier::check uses the
 * notary and authority engines, while check_attestation needs only public keys. Both return the
 * first mismatch found, so the order of the tests decides which message the user sees. The digest
 * is compared ahead of any key or signature, which reports a wrong document as such rather than as
 * a bad seal.
 */
#include "records/record_checks.h"

#include <algorithm>

#include "attest/base64.h"

namespace tessaline {
namespace {

Mismatch check_seal(const orsellan::DigitalNotary& notary, const orsellan::Seal& seal,
                    const std::string& key_id, const orsellan::HexDigest& digest) {
  if (seal.document_hash != digest) return "document digest differs";
  // Compared before the seal is verified, because a seal made under another key would otherwise be
  // reported only as "seal does not match". An empty id skips the comparison.
  if (!key_id.empty() && key_id != notary.key_id()) return "made under a different notary key (" + key_id + ")";
  // The seal's name is derived from the digest and the seal; a stored record
  // whose name was altered is not the record that was issued.
  if (!notary.verify_digest(digest, seal) ||
      seal.seal_id != orsellan::seal_id_for(seal.document_hash, seal.signature_hex)) {
    return "seal does not match";
  }
  return std::nullopt;
}

Mismatch check_token(const orsellan::TimestampAuthority& tsa, const orsellan::TimestampToken& token,
                     const std::string& key_id, const orsellan::HexDigest& digest) {
  if (token.payload_hash != digest) return "document digest differs";
  if (!key_id.empty() && key_id != tsa.key_id()) return "made under a different authority key (" + key_id + ")";
  // The token signature does not cover the authority's name, so it is
  // compared here.
  if (token.authority != tsa.authority_name()) return "authority differs";
  if (!tsa.verify_token_digest(token, digest)) return "token signature does not match";
  return std::nullopt;
}

// For a bundle both digests must match, as its seal and its token each carry their own copy.
bool digests_match(const Record& record, const orsellan::HexDigest& digest) {
  if (const auto* seal = std::get_if<SealRecord>(&record)) return seal->fields.document_hash == digest;
  if (const auto* token = std::get_if<TokenRecord>(&record)) return token->fields.payload_hash == digest;
  const auto& bundle = std::get<BundleRecord>(record).fields;
  return bundle.seal.document_hash == digest && bundle.timestamp_token.payload_hash == digest;
}

}  // namespace

Mismatch Verifier::check(const Record& record, const orsellan::HexDigest& digest) const {
  if (const auto* seal = std::get_if<SealRecord>(&record)) {
    return check_seal(notary_, seal->fields, seal->key_ids.notary, digest);
  }
  if (const auto* token = std::get_if<TokenRecord>(&record)) {
    return check_token(tsa_, token->fields, token->key_ids.authority, digest);
  }
  const auto& bundle = std::get<BundleRecord>(record);
  Mismatch mismatch = check_seal(notary_, bundle.fields.seal, bundle.key_ids.notary, digest);
  // Runs only when the seal passed, so a bundle with both parts bad reports the seal.
  if (!mismatch) mismatch = check_token(tsa_, bundle.fields.timestamp_token, bundle.key_ids.authority, digest);
  return mismatch;
}

const std::optional<Attestation>& attestation_of(const Record& record) {
  // The return type is spelled out because a lambda would otherwise return a copy, leaving the
  // caller with a reference to a temporary. The reference points into the record and is valid only
  // as long as that is. Every record type must have an attestation member for this to compile.
  return std::visit([](const auto& r) -> const std::optional<Attestation>& { return r.attestation; }, record);
}

Mismatch check_attestation(const ReadRecord& read, const orsellan::HexDigest& digest,
                           std::span<const attest::VerifyingKey> keys) {
  const std::optional<Attestation>& attestation = attestation_of(read.record);
  if (!attestation) return "record has no attestation";
  if (!digests_match(read.record, digest)) return "document digest differs";
  // Looks the key up by id instead of trying each in turn. Both branches that follow return when
  // none was found, so the key is dereferenced below only when it exists. An empty list ends in
  // the second message, with a count of 0.
  const auto key = std::ranges::find(keys, attestation->key_id, &attest::VerifyingKey::key_id);
  if (key == keys.end() && keys.size() == 1) return "attested by a different key (" + attestation->key_id + ")";
  if (key == keys.end()) {
    return "attested by key " + attestation->key_id + ", which is none of the " + std::to_string(keys.size()) +
           " keys given";
  }
  const std::optional<std::string> signature = attest::base64_decode(attestation->signature);
  // The order matters: the text and the decoded signature are dereferenced only after both are
  // known to be present. A signature that is not valid base64 therefore gives the same answer as
  // one that does not verify.
  if (!read.attested_text || !signature || !key->verify(*read.attested_text, *signature)) {
    return "attestation does not match";
  }
  return std::nullopt;
}

}  // namespace tessaline
