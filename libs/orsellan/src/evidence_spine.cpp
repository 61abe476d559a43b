/*
 * Ties a document to a notary seal and a timestamp token by hashing it once and handing the same
 * hex digest to both services.
 */
#include "orsellan/evidence_spine.h"

namespace orsellan {

EvidenceSpine::EvidenceSpine(std::string_view notary_root_label, std::string_view tsa_root_label,
                             const Clock& clock)
    : notary(DigitalNotary::new_default(notary_root_label, clock)),
      tsa(TimestampAuthority::new_default(tsa_root_label, clock)),
      ledger(clock) {}

EvidenceBundle EvidenceSpine::issue_bundle(std::string_view document) {
  return issue_bundle_digest(sha256_hex(document));
}

EvidenceBundle EvidenceSpine::issue_bundle_digest(const HexDigest& document_hash) {
  EvidenceBundle bundle;
  bundle.seal = notary.seal_digest(document_hash);
  // Each bundle uses up one serial; once the serials are spent this throws and no bundle is
  // returned.
  bundle.timestamp_token = tsa.issue_digest(document_hash);
  bundle.bsa_63_compliant = true;
  return bundle;
}

}  // namespace orsellan
