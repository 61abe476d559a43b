// The store's rules, kept once over every backend: one transaction at a time
// per store, what a Read transaction may not do, that a serial or a proposal
// is never replaced, that a seal's signature is kept once, that an officer
// approves once, that the ledger only grows from its tip, and the words each
// refusal is given in.
#pragma once

#include <memory>

#include "backend.h"
#include "store/store.h"

namespace store {

// A Store over a backend it owns, with the contract store/store.h states.
// When opening upgraded the store to hold the log, the records kept before
// get their leaf hashes first, in one transaction.
Result<std::unique_ptr<Store>> store_over(std::unique_ptr<Backend> backend);

}  // namespace store
