#include "verify_command.h"

#include <optional>

#include "actions.h"
#include "attest/base64.h"
#include "document_source.h"
#include "output.h"
#include "platform.h"
#include "records.h"
#include "reports.h"
#include "signing_keys.h"

namespace tessaline {
namespace {

// What did not match, or nothing when everything did.
using Mismatch = std::optional<std::string>;

// A record made before key ids names none, and is checked as it always was.
Mismatch check_seal(const orsellan::DigitalNotary& notary, const orsellan::NotarySignature& seal,
                    const std::string& key_id, const orsellan::HexDigest& digest) {
  if (seal.document_hash != digest) return "document digest differs";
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

struct Checked {
  Mismatch mismatch;
  bool used_development_key = false;
};

Checked check_seals(const Record& record, const orsellan::HexDigest& digest, const orsellan::EvidenceSpine& spine,
                    const RootLabels& labels) {
  if (const auto* seal = std::get_if<SealRecord>(&record)) {
    return {check_seal(spine.notary, seal->fields, seal->key_ids.notary, digest), labels.notary_is_development_default};
  }
  if (const auto* token = std::get_if<TokenRecord>(&record)) {
    return {check_token(spine.tsa, token->fields, token->key_ids.authority, digest), labels.tsa_is_development_default};
  }
  const auto& bundle = std::get<BundleRecord>(record);
  Mismatch mismatch = check_seal(spine.notary, bundle.fields.notary_signature, bundle.key_ids.notary, digest);
  if (!mismatch) mismatch = check_token(spine.tsa, bundle.fields.timestamp_token, bundle.key_ids.authority, digest);
  return {mismatch, labels.notary_is_development_default || labels.tsa_is_development_default};
}

const std::optional<Attestation>& attestation_of(const Record& record) {
  return std::visit([](const auto& r) -> const std::optional<Attestation>& { return r.attestation; }, record);
}

bool digests_match(const Record& record, const orsellan::HexDigest& digest) {
  if (const auto* seal = std::get_if<SealRecord>(&record)) return seal->fields.document_hash == digest;
  if (const auto* token = std::get_if<TokenRecord>(&record)) return token->fields.payload_hash == digest;
  const auto& bundle = std::get<BundleRecord>(record).fields;
  return bundle.notary_signature.document_hash == digest && bundle.timestamp_token.payload_hash == digest;
}

// The attestation, checked with the public key alone.
Mismatch check_attestation(const ReadRecord& read, const orsellan::HexDigest& digest, const attest::VerifyingKey& key) {
  const std::optional<Attestation>& attestation = attestation_of(read.record);
  if (!attestation) return "record has no attestation";
  if (!digests_match(read.record, digest)) return "document digest differs";
  if (attestation->key_id != key.key_id()) return "attested by a different key (" + attestation->key_id + ")";
  const std::optional<std::string> signature = attest::base64_decode(attestation->signature);
  if (!read.attested_text || !signature || !key.verify(*read.attested_text, *signature)) {
    return "attestation does not match";
  }
  return std::nullopt;
}

}  // namespace

VerifyRequest read_verify_request(const cmdline::Parsed& p) {
  DocumentInput document{p.has("document") ? p.text("document") : std::string(), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  std::optional<std::string> public_key;
  if (p.has("public-key")) public_key = p.text("public-key");
  return VerifyRequest{p.text("record"), std::move(document), std::move(public_key)};
}

orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context) {
  // Both cannot be read from one stream: the record would swallow the document.
  if (request.record == "-" && request.document.file == "-") {
    return orsellan::fail("--record and --file cannot both read standard input");
  }
  std::optional<attest::VerifyingKey> public_key;
  if (request.public_key) {
    auto loaded = load_public_key(*request.public_key);
    if (!loaded) return std::unexpected(loaded.error());
    public_key.emplace(std::move(*loaded));
  }
  const auto text = read_whole_file(request.record);
  if (!text) return std::unexpected(text.error());
  const auto read = parse_record(*text, request.record);
  if (!read) return std::unexpected(read.error());
  const Record& record = read->record;
  const auto digest = request.document.digest();
  if (!digest) return std::unexpected(digest.error());

  Checked checked = public_key ? Checked{check_attestation(*read, *digest, *public_key)}
                               : check_seals(record, *digest, context.spine, context.labels);
  if (!checked.mismatch) {
    auto issued = issuance_fault(context, record);
    if (!issued) return std::unexpected(issued.error());
    checked.mismatch = std::move(*issued);
  }
  if (checked.used_development_key) write_stderr(development_key_warning());
  const std::optional<Attestation>& attestation = attestation_of(record);
  if (public_key && !checked.mismatch) {
    print(attested_verification_report(public_key->key_id()));
  } else {
    print(verification_report(checked.mismatch) +
          (attestation && !public_key ? unchecked_attestation_note(attestation->key_id) : std::string()));
  }
  return checked.mismatch ? 3 : 0;
}

}  // namespace tessaline
