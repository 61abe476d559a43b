// The PostgreSQL backend of the store: one connection per store, connected
// again by the next begin() after it was lost. A write transaction first
// takes the store's one write lock, a row lock on its version row, so that
// writers on every machine take turns exactly as SQLite's writers do: the
// next serial, the ledger's tip and a proposal's approvals are read and
// extended under it, in the transaction that records what the engine made.
// Statements run at READ COMMITTED, so each sees what the writers before it
// committed; a Read transaction is one REPEATABLE READ snapshot.
#pragma once

#include <memory>
#include <string_view>

#include "backend.h"

namespace store::pg {

// Connects to the server a URI names and opens its store as store::open
// describes, making it or bringing it up to date first. Every failure names
// the URI as server::printable shows it.
Result<std::unique_ptr<Backend>> open_postgres(std::string_view uri, const OpenOptions& options);

}  // namespace store::pg
