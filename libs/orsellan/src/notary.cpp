#include "orsellan/notary.h"

#include "orsellan/byte_order.h"

namespace orsellan {

DigitalNotary::DigitalNotary(std::string signer_identity, Digest secret_key, Digest public_key,
                             const Clock& clock)
    : signer_identity_(std::move(signer_identity)),
      secret_key_(secret_key),
      public_key_(public_key),
      key_id_(hex_lower(Sha256().update("NOTARY_KEY_ID").update(public_key).finish()).substr(0, 16)),
      clock_(&clock) {}

DigitalNotary DigitalNotary::new_default(std::string_view notary_root_label, const Clock& clock) {
  const std::string identity(kSignerIdentity);
  const Digest secret = Sha256().update(notary_root_label).update(identity).finish();
  const Digest public_key = Sha256().update("PUB_NOTARY_KEY").update(secret).finish();
  return DigitalNotary(identity, secret, public_key, clock);
}

std::string DigitalNotary::seal_hex(std::string_view document_hash, EpochSeconds signed_at,
                                std::string_view signer_identity) const {
  std::string time;
  append_u64_le(time, signed_at);
  return hex_lower(Sha256()
                       .update(secret_key_)
                       .update(document_hash)
                       .update(time)
                       .update(signer_identity)
                       .finish());
}

Seal DigitalNotary::seal(std::string_view document) const {
  return seal_digest(sha256_hex(document));
}

Seal DigitalNotary::seal_digest(HexDigest document_hash) const {
  Seal record;
  record.document_hash = std::move(document_hash);
  record.signed_at = clock_->now();
  record.signer_identity = signer_identity_;
  record.signature_hex = seal_hex(record.document_hash, record.signed_at, record.signer_identity);
  record.seal_id = seal_id_for(record.document_hash, record.signature_hex);
  return record;
}

std::string seal_id_for(std::string_view document_hash, std::string_view signature_hex) {
  std::string id = "NOTARY-";
  id.reserve(25);
  const auto append_upper = [&id](std::string_view hex) {
    for (char c : hex.substr(0, 8)) id.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  };
  append_upper(document_hash);
  id.push_back('-');
  append_upper(signature_hex);
  return id;
}

std::string DigitalNotary::key_fingerprint_hex() const { return hex_lower(public_key_); }

bool DigitalNotary::verify(std::string_view document, const Seal& record) const {
  return verify_digest(sha256_hex(document), record);
}

bool DigitalNotary::verify_digest(const HexDigest& document_hash, const Seal& record) const {
  if (document_hash != record.document_hash) return false;
  return seal_hex(record.document_hash, record.signed_at, record.signer_identity) == record.signature_hex;
}

}  // namespace orsellan
