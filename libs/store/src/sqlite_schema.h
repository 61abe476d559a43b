// The SQLite store's schema and its version. A store carries this program's
// application id and its schema version (PRAGMA application_id, user_version);
// older schemas are brought up to date by a list of steps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "schema_version.h"
#include "sqlite_handle.h"

namespace store::sqlite {

using store::kApplicationId;
using store::kSchemaVersion;

// What a database holds, read without writing anything: an empty database
// (a new store) is version 0.
struct Found {
  bool ours = false;
  std::int64_t version = 0;
};

// Reads the database's identity; SQLite's error text when it cannot (a file
// that is not a database).
std::expected<Found, std::string> inspect(Connection& connection);

// Why a found database must not be opened, or nothing when it may be
// (perhaps after bring_up_to_date).
std::expected<void, std::string> refusal(const Found& found);

// Inside a write transaction the caller holds: checks the database again (a
// process may have created or changed it since), then applies every step it
// lacks and stamps the version. Nothing is written when it is up to date.
std::expected<void, std::string> bring_up_to_date(Connection& connection);

// A store of an older version opened read-only, read as this version: the
// tables its steps would add are made for this connection only (temporary
// tables, which a read-only file allows), filled as the upgrade fills them.
// Nothing is written to the file.
std::expected<void, std::string> read_as_current(Connection& connection, std::int64_t version);

// The SQL of the step that brings a store to `version` from the one
// before, for tests that make a store as an older program made it; null for
// a version with no step.
const char* schema_step(std::int64_t version);

}  // namespace store::sqlite
