// A court evidence bundle: a notary seal and a timestamp token over the same
// document. It is checked part by part (the notary's verify, the authority's
// verify_token); nothing checks it as a whole.
#pragma once

#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"

namespace orsellan {

struct EvidenceBundle {
  Seal seal;
  TimestampToken timestamp_token;
  // Set for every bundle issue_bundle makes. Informational: checking a bundle
  // checks its seal and its token; this flag proves nothing by itself.
  bool bsa_63_compliant = false;
};

}  // namespace orsellan
