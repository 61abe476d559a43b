// The store-copy command: everything one store holds (tokens, seals,
// proposals with their approvals, the audit ledger) copied into another
// that holds nothing yet, SQLite or server, either way. Every token's and
// seal's signature, every approval's digest and the whole chain are checked
// on the way; the first fault refuses the copy and the target is left as it
// was. The copy is one transaction on each store: a snapshot of the source,
// and one commit on the target.
#pragma once

#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

struct StoreCopyRequest {
  std::string from, to;
  bool operator==(const StoreCopyRequest&) const = default;
};

StoreCopyRequest read_store_copy_request(const cmdline::Parsed& parsed);

// Prints "Copied from '<from>' to '<to>': <n> tokens, <n> seals, <n>
// proposals with <n> approvals, <n> ledger entries". Errors: either store's,
// "store '<to>': already holds records; store-copy fills only an empty store",
// and a fault of the source's ("store '<from>': the stored token 100003 fails
// its signature check; nothing was copied").
orsellan::Result<int> run_store_copy(const StoreCopyRequest& request, RunContext& context);

}  // namespace tessaline
