/*
 * Seals documents by hashing a secret key together with the document's hex digest, the time and
 * the signer's identity. The sealing calls end in seal_digest_into, which fills a record the
 * caller may reuse; verification recomputes the signature from the record's own fields and
 * compares. Both sides go through seal_digest_of, so they cannot drift apart in layout.
 */
#include "orsellan/notary.h"

#include <algorithm>
#include <array>

namespace orsellan {

// Only the clock's address is kept, so the clock must outlive the notary. The key id is the first
// 16 hex digits of a hash over the public key.
DigitalNotary::DigitalNotary(std::string signer_identity, Digest secret_key, Digest public_key,
                             const Clock& clock)
    : signer_identity_(std::move(signer_identity)),
      secret_key_(secret_key),
      public_key_(public_key),
      key_id_(hex_lower(Sha256().update("NOTARY_KEY_ID").update(public_key).finish()).substr(0, 16)),
      clock_(&clock) {}

// Nothing here is random: the same root label gives the same keys after a restart, so older seals
// still verify.
DigitalNotary DigitalNotary::new_default(std::string_view notary_root_label, const Clock& clock) {
  const std::string identity(kSignerIdentity);
  const Digest secret = Sha256().update(notary_root_label).update(identity).finish();
  const Digest public_key = Sha256().update("PUB_NOTARY_KEY").update(secret).finish();
  return DigitalNotary(identity, secret, public_key, clock);
}

// The digest goes in as hex text, not raw bytes, and the time as eight bytes, lowest first: 258
// becomes 02 01 and six zeros. Changing order or width breaks seals already issued.
Digest DigitalNotary::seal_digest_of(std::string_view document_hash, EpochSeconds signed_at,
                                     std::string_view signer_identity) const {
  std::array<std::uint8_t, 8> time;
  for (std::size_t i = 0; i < time.size(); ++i) time[i] = static_cast<std::uint8_t>(signed_at >> (8 * i));
  return Sha256().update(secret_key_).update(document_hash).update(time).update(signer_identity).finish();
}

std::string DigitalNotary::seal_hex(std::string_view document_hash, EpochSeconds signed_at,
                                    std::string_view signer_identity) const {
  return hex_lower(seal_digest_of(document_hash, signed_at, signer_identity));
}

Seal DigitalNotary::seal(std::string_view document) const {
  return seal_digest(sha256_hex(document));
}

Seal DigitalNotary::seal_digest(HexDigest document_hash) const {
  Seal record;
  record.document_hash = std::move(document_hash);
  seal_digest_into(record.document_hash, record);
  return record;
}

void DigitalNotary::seal_digest_into(std::string_view document_hash, Seal& record) const {
  // seal_digest passes a view of the record's own digest; the equal data pointer shows it and
  // skips copying the text onto itself.
  if (document_hash.data() != record.document_hash.data()) record.document_hash.assign(document_hash);
  // Time and identity must be in the record before the signature is computed from them, and the
  // signature before the seal id is cut from it.
  record.signed_at = clock_->now();
  record.signer_identity.assign(signer_identity_);
  write_hex_lower(seal_digest_of(record.document_hash, record.signed_at, record.signer_identity),
                  record.signature_hex);
  write_seal_id(record.document_hash, record.signature_hex, record.seal_id);
}

namespace {

constexpr std::string_view kSealIdPrefix = "NOTARY-";

// The first 8 characters of a hex text, upper-cased.
char* upper8(std::string_view hex, char* out) {
  for (char c : hex.substr(0, 8)) *out++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

}  // namespace

void write_seal_id(std::string_view document_hash, std::string_view signature_hex, std::string& out) {
  // 7 + 8 + 1 + 8 = 24 characters with no terminator; the text ends at the end pointer, which also
  // covers hex texts shorter than eight.
  char id[kSealIdPrefix.size() + 8 + 1 + 8];
  char* end = std::copy(kSealIdPrefix.begin(), kSealIdPrefix.end(), id);
  end = upper8(document_hash, end);
  *end++ = '-';
  end = upper8(signature_hex, end);
  out.assign(id, end);
}

std::string seal_id_for(std::string_view document_hash, std::string_view signature_hex) {
  std::string id;
  write_seal_id(document_hash, signature_hex, id);
  return id;
}

std::string DigitalNotary::key_fingerprint_hex() const { return hex_lower(public_key_); }

bool DigitalNotary::verify(std::string_view document, const Seal& record) const {
  return verify_digest(sha256_hex(document), record);
}

bool DigitalNotary::verify_digest(const HexDigest& document_hash, const Seal& record) const {
  if (document_hash != record.document_hash) return false;
  // The time and identity come from the record, not from this notary, so a seal of any age can be
  // checked.
  return seal_hex(record.document_hash, record.signed_at, record.signer_identity) == record.signature_hex;
}

}  // namespace orsellan
