// The server store's schema and its version, kept in a one-row table
// evidence_store (application id and version, as an SQLite store keeps them
// in its header). The row is also the store's write lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pg_connection.h"

namespace store::pg {

// Reads what the database holds without writing anything: nothing (a new
// store), this program's store of some version, or something else.
// Refusals are finished reasons; server errors come back as they are.
struct Found {
  bool empty = true;  // none of the store's tables: a new store
  bool ours = false;
  std::int64_t version = 0;
};
std::expected<Found, ServerError> inspect(Connection& connection);
std::expected<void, std::string> refusal(const Found& found);

// In a transaction of its own, under a lock every client takes for this:
// looks again, then creates or upgrades the tables and stamps the version.
std::expected<void, ServerError> bring_up_to_date(Connection& connection);

// The SQL of the step that brings a store to `version` from the one
// before, for tests that make a store as an older program made it; null for
// a version with no step.
const char* schema_step(std::int64_t version);

}  // namespace store::pg
