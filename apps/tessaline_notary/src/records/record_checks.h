// The checks of a record against a document's digest, as `verify` makes them
// and the bridge's notary_verify tool repeats them: with this run's keyed
// engines, or with an attestation's public key alone.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "attest/keys.h"
#include "orsellan/digest.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"
#include "records/records.h"

namespace tessaline {

// What did not match: "document digest differs", "made under a different
// notary key (<id>)" (or authority key), "seal does not match", "authority
// differs" or "token signature does not match"; with a public key, "record
// has no attestation", "attested by a different key (<id>)" or "attestation
// does not match". Nothing when everything did.
using Mismatch = std::optional<std::string>;

// Checks records with this run's engines (their keys), which must outlive it.
// A record made before key ids names none, and is checked as it always was.
class Verifier {
 public:
  Verifier(const orsellan::DigitalNotary& notary, const orsellan::TimestampAuthority& tsa)
      : notary_(notary), tsa_(tsa) {}
  // A bundle is checked seal first, then token.
  Mismatch check(const Record& record, const orsellan::HexDigest& digest) const;

 private:
  const orsellan::DigitalNotary& notary_;
  const orsellan::TimestampAuthority& tsa_;
};

// The attestation of a record as it was read, checked with the public key
// of `keys` whose id it names (a keyring holds a key's successors too): no
// root labels are needed. When none is that key: "attested by a different key
// (<id>)" of one key given, "attested by key <id>, which is none of the <n>
// keys given" of several.
Mismatch check_attestation(const ReadRecord& read, const orsellan::HexDigest& digest,
                           std::span<const attest::VerifyingKey> keys);

const std::optional<Attestation>& attestation_of(const Record& record);

}  // namespace tessaline
