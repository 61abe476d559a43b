#include "verify_command.h"

#include <optional>

#include "actions.h"
#include "document_source.h"
#include "output.h"
#include "platform.h"
#include "records.h"
#include "reports.h"

namespace tessaline {
namespace {

// What did not match, or nothing when everything did.
using Mismatch = std::optional<std::string>;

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

struct Checked {
  Mismatch mismatch;
  bool notary_default = false;  // the check used the notary's development key
  bool tsa_default = false;     // ... the authority's
};

Checked check(const Record& record, const orsellan::HexDigest& digest, const orsellan::EvidenceSpine& spine,
              const RootLabels& labels) {
  if (const auto* seal = std::get_if<orsellan::NotarySignature>(&record)) {
    return {check_seal(spine.notary, *seal, digest), labels.notary_is_development_default, false};
  }
  if (const auto* token = std::get_if<orsellan::TimestampToken>(&record)) {
    return {check_token(spine.tsa, *token, digest), false, labels.tsa_is_development_default};
  }
  const auto& bundle = std::get<orsellan::EvidenceBundle>(record);
  Mismatch mismatch = check_seal(spine.notary, bundle.notary_signature, digest);
  if (!mismatch) mismatch = check_token(spine.tsa, bundle.timestamp_token, digest);
  return {mismatch, labels.notary_is_development_default, labels.tsa_is_development_default};
}

}  // namespace

VerifyRequest read_verify_request(const cmdline::Parsed& p) {
  DocumentInput document{p.has("document") ? p.text("document") : std::string(), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  return VerifyRequest{p.text("record"), std::move(document)};
}

orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context) {
  // Both cannot be read from one stream: the record would swallow the document.
  if (request.record == "-" && request.document.file == "-") {
    return orsellan::fail("--record and --file cannot both read standard input");
  }
  const auto text = read_record_file(request.record);
  if (!text) return std::unexpected(text.error());
  const auto record = parse_record(*text, request.record);
  if (!record) return std::unexpected(record.error());
  const auto digest = request.document.digest();
  if (!digest) return std::unexpected(digest.error());

  Checked checked = check(*record, *digest, context.spine, context.labels);
  if (!checked.mismatch) {
    auto issued = issuance_fault(context, *record);
    if (!issued) return std::unexpected(issued.error());
    checked.mismatch = std::move(*issued);
  }
  if (checked.notary_default || checked.tsa_default) {
    write_stderr(development_key_warning("check", checked.notary_default, checked.tsa_default));
  }
  print(verification_report(checked.mismatch));
  return checked.mismatch ? 3 : 0;
}

}  // namespace tessaline
