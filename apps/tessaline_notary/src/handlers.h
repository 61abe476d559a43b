// The handlers of the commands: each calls its engines and prints its report
// or record. The exit status they return on success is 0, except verify's 3
// for a record that does not match.
#pragma once

#include "grammar.h"
#include "orsellan/error.h"
#include "orsellan/evidence_spine.h"

namespace tessaline {

// Whether each engine's key comes from the built-in development label.
struct KeyOrigins {
  bool notary_is_development = false;
  bool tsa_is_development = false;
};

orsellan::Result<int> handle(const command::Sign& c, orsellan::EvidenceSpine& spine);
orsellan::Result<int> handle(const command::Timestamp& c, orsellan::EvidenceSpine& spine);
orsellan::Result<int> handle(const command::Bundle& c, orsellan::EvidenceSpine& spine);
orsellan::Result<int> handle(const command::Verify& c, orsellan::EvidenceSpine& spine, KeyOrigins keys);

}  // namespace tessaline
