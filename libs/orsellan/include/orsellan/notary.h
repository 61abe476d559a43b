// The digital notary. The seal is a keyed
// SHA-256 digest and involves no curve arithmetic.
//
// A seal is SHA-256 over: the 32-byte secret, the document digest as its 64 hex
// characters, the sealing time as 8 bytes little-endian, and the signer
// identity's bytes. The secret is SHA-256(root label || signer identity); the
// public identifier is SHA-256("PUB_NOTARY_KEY" || secret). The secret never
// leaves the object, so a seal can be checked only by a notary built from the
// same root label.
//
// The key id names the key a seal was made under, so that a record can say
// which key made it: the first 16 hex characters of SHA-256("NOTARY_KEY_ID" ||
// public identifier). It is derived from the public identifier alone and so
// reveals nothing of the root label that the status screen does not.
//
// A DigitalNotary is a single-threaded object: it has no internal locking, so
// one thread at a time may use it. Nothing here fails or throws (beyond
// allocation and the SHA-256 backend, see digest.h).
#pragma once

#include <string>
#include <string_view>

#include "orsellan/clock.h"
#include "orsellan/digest.h"

namespace orsellan {

struct Seal {
  HexDigest document_hash;
  std::string signer_identity;
  std::string signature_hex;  // 64 lowercase hex characters
  std::string seal_id;        // "NOTARY-" + 8 + "-" + 8 upper-case hex characters
  EpochSeconds signed_at = 0;
};

// "NOTARY-" + the first 8 characters of the document digest + "-" + the first
// 8 of the seal, in upper case: the human-readable name of a seal.
std::string seal_id_for(std::string_view document_hash, std::string_view signature_hex);
// The same name, written over `out` (its storage kept).
void write_seal_id(std::string_view document_hash, std::string_view signature_hex, std::string& out);

class DigitalNotary {
 public:
  static constexpr std::string_view kSignerIdentity = "Kestrilon Chief Digital Notary Officer";

  // The clock must outlive the notary.
  static DigitalNotary new_default(std::string_view notary_root_label, const Clock& clock);

  // Seals a document of any length; reads the clock once.
  Seal seal(std::string_view document) const;
  // Seals a document whose digest was computed elsewhere (a streamed file);
  // the result is the same record seal() gives for those bytes.
  Seal seal_digest(HexDigest document_hash) const;
  // The same seal, written over `record` in place: its strings keep their
  // storage, so sealing one document after another into one record
  // allocates nothing once the first has been made. `document_hash` may be
  // record.document_hash itself.
  void seal_digest_into(std::string_view document_hash, Seal& record) const;

  // The public identifier, SHA-256("PUB_NOTARY_KEY" || secret), as 64
  // lowercase hex characters: a fingerprint of the key, not a public key.
  std::string key_fingerprint_hex() const;
  // 16 lowercase hex characters; the same for every notary of one root label.
  const std::string& key_id() const { return key_id_; }

  // True when the document's digest and the seal both match the record. The
  // time of checking plays no part, and the seal's name is not checked.
  bool verify(std::string_view document, const Seal& record) const;
  bool verify_digest(const HexDigest& document_hash, const Seal& record) const;

  const std::string& signer_identity() const { return signer_identity_; }

 private:
  DigitalNotary(std::string signer_identity, Digest secret_key, Digest public_key, const Clock& clock);
  Digest seal_digest_of(std::string_view document_hash, EpochSeconds signed_at,
                        std::string_view signer_identity) const;
  std::string seal_hex(std::string_view document_hash, EpochSeconds signed_at,
                       std::string_view signer_identity) const;

  std::string signer_identity_;
  Digest secret_key_;
  Digest public_key_;
  std::string key_id_;
  const Clock* clock_;
};

}  // namespace orsellan
