// Seals, tokens and bundles as stored JSON records, and the text their
// attestations sign. The layout of a record lives here and nowhere else.
//
// A record is one compact JSON line, members in byte order: every field of
// the engine's record; "kind" ("seal", "timestamp_token", "evidence_bundle");
// "format" (1); the key id of the keyed seal in it ("notary_key_id" in a seal,
// "authority_key_id" in a token); and, when a signing key was given, an
// "attestation": {"algorithm":"ecdsa-p256-sha256","key_id":<the signing key's
// id>,"signature":<base64 of the DER ECDSA signature>}. A bundle holds its
// seal and its token as "notary_signature" and "timestamp_token", each laid
// out as a record of its own without an attestation, beside
// "bsa_63_compliant", "format" and its own "attestation"; and, when its
// authority had a certificate, "standard_token": the base64 of an RFC 3161
// TimeStampToken (DER) over the document's SHA-256, made in the same run.
//
// The attested text, which the attestation signs (ECDSA P-256 over its
// SHA-256): the line "tessaline-notary attestation 1", then one line per
// member of the record but "attestation", in the order the record writes
// them: the member's name, ": " and its value (a text as it is, a number in
// decimal, true or false), a part's members named "<part>.<name>". Every line
// ends in a line feed. A record that was read is checked against the text of
// its members as they were read, so that no change to it goes unnoticed.
//
// Records made before the layout had a version carry neither "format" nor the
// key ids, and are read as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "attest/keys.h"
#include "jsonline/value.h"
#include "orsellan/error.h"
#include "orsellan/evidence_bundle.h"

namespace tessaline {

inline constexpr std::uint64_t kRecordFormat = 1;
inline constexpr std::string_view kAttestedTextVersion = "tessaline-notary attestation 1";

// The keys a record's keyed seals were made under (orsellan's key ids).
struct KeyIds {
  std::string notary;     // of a seal, and of a bundle's seal
  std::string authority;  // of a token, and of a bundle's token
};

struct Attestation {
  std::string key_id;     // the signing key's (attest::SigningKey::key_id)
  std::string signature;  // base64 of the DER signature
};

// An engine's record as this program issues and reads it.
template <class Fields>
struct Issued {
  Fields fields;
  KeyIds key_ids;                        // empty in records made before key ids
  std::uint64_t format = kRecordFormat;  // 0 in records made before the layout had a version
  std::optional<Attestation> attestation;
  std::optional<std::string> standard_token;  // a bundle's, DER; see above
};
using SealRecord = Issued<orsellan::Seal>;
using TokenRecord = Issued<orsellan::TimestampToken>;
using BundleRecord = Issued<orsellan::EvidenceBundle>;
using Record = std::variant<SealRecord, TokenRecord, BundleRecord>;

// The record of what the engines issued, with the key ids of the engines
// that issued it and, when a signing key is given, attested with it.
// Errors: the platform's cryptography failed ("cannot attest the record: ...").
orsellan::Result<SealRecord> issue_record(orsellan::Seal seal, const KeyIds& key_ids,
                                          const attest::SigningKey* signing_key);
orsellan::Result<TokenRecord> issue_record(orsellan::TimestampToken token, const KeyIds& key_ids,
                                           const attest::SigningKey* signing_key);
orsellan::Result<BundleRecord> issue_record(orsellan::EvidenceBundle bundle, const KeyIds& key_ids,
                                            const attest::SigningKey* signing_key,
                                            std::optional<std::string> standard_token = std::nullopt);
// The same, for a record whose fields the engine has just written in place:
// its key ids, format and attestation are set over what it held, its
// strings keeping their storage (the bridge reuses one record per kind).
orsellan::Result<void> complete_record(SealRecord& record, const KeyIds& key_ids,
                                       const attest::SigningKey* signing_key);
orsellan::Result<void> complete_record(TokenRecord& record, const KeyIds& key_ids,
                                       const attest::SigningKey* signing_key);

jsonline::Value record_json(const SealRecord& seal);
jsonline::Value record_json(const TokenRecord& token);
jsonline::Value record_json(const BundleRecord& bundle);

// The text the record's attestation signs; nothing when one of its texts
// holds a line feed, which would make its lines ambiguous.
std::optional<std::string> attested_text(const Record& record);

struct ReadRecord {
  Record record;
  std::optional<std::string> attested_text;  // of its members as read; as attested_text() when none
};

// Reads a stored record; errors name the source and the member at fault.
orsellan::Result<ReadRecord> parse_record(std::string_view text, std::string_view source);

}  // namespace tessaline
