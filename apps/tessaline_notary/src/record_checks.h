// The checks of a record against a document's digest, as `verify` makes them
// and the bridge's notary_verify tool repeats them.
#pragma once

#include <optional>
#include <string>

#include "orsellan/digest.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"
#include "records.h"

namespace tessaline {

// What did not match: "document digest differs", "seal does not match",
// "authority differs" or "token signature does not match"; nothing when
// everything did.
using Mismatch = std::optional<std::string>;

// Checks records with this run's engines (their keys), which must outlive it.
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

}  // namespace tessaline
