/*
 * Wraps SQLite's open, exec and prepare calls so that a failure comes back as SQLite's own text
 * instead of a code. open() must succeed first, because exec() and prepare() work on the handle it
 * stores; a prepared statement passes to a Statement, which finalizes it.
 */
#include "sqlite_handle.h"

namespace store::sqlite {

std::expected<void, std::string> Connection::open(const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db_, 1);
    return {};
  }
  // A handle comes back even on failure (unless memory ran out); its text is
  // the precise one.
  std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // The text belongs to the handle, so it is copied before this close.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error());
  return Statement(stmt);
}

}  // namespace store::sqlite
