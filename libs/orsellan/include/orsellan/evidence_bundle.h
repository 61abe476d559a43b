// A court evidence bundle: a notary seal and a timestamp token over the same
// document. It is checked part by part (the notary's verify, the authority's
// verify_token); nothing checks it as a whole.
#pragma once

#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"

namespace orsellan {

struct EvidenceBundle {
  NotarySignature notary_signature;
  TimestampToken timestamp_token;
  bool bsa_63_compliant = false;  // set for every bundle issue_bundle makes
};

}  // namespace orsellan
