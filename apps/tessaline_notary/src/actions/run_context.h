// What a command is lent for the length of its run: the root labels, the
// clock, the engines, and the store, signing key and time-stamping authority
// when they were given.
#pragma once

#include "attest/keys.h"
#include "inputs/authority.h"
#include "inputs/settings.h"
#include "orsellan/clock.h"
#include "orsellan/evidence_spine.h"
#include "store/store.h"

#include <string>
#include <vector>

namespace tessaline {

// Borrowed, never owned: the front end builds each member before the command
// runs and keeps it alive until the command returns. One thread only, as the
// engines and the store are.
struct RunContext {
  const RootLabels& labels;
  const orsellan::Clock& clock;
  orsellan::EvidenceSpine& spine;
  store::Store* store = nullptr;  // the evidence store, when one was given
  const attest::SigningKey* signing_key = nullptr;  // attests every record made, when one was given
  const Authority* authority = nullptr;  // makes standard tokens, when its key and certificate were given
  // The files the run reads from or keeps in (a store file and the files
  // beside it, the keys, the certificates): an output never replaces one.
  std::vector<std::string> files_in_use;
};

}  // namespace tessaline
