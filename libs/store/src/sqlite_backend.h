// The SQLite backend of the store: one connection per store, WAL journal,
// synchronous=FULL, its prepared statements kept for the connection's life.
// A Write transaction is BEGIN IMMEDIATE (the file's one write lock, waited
// for up to the busy timeout); a Read one takes its snapshot at once.
#pragma once

#include <memory>
#include <string_view>

#include "backend.h"

namespace store::sqlite {

// Opens the file at path as store::open describes, making it or bringing it
// up to date first; every refusal names the path.
Result<std::unique_ptr<Backend>> open_sqlite(std::string_view path, const OpenOptions& options);

}  // namespace store::sqlite
