// A connection to a PostgreSQL server through libpq, with the statements the
// store runs prepared once per connection. Errors come back classified
// (busy, server unavailable, serialisation conflict, other) with one line of
// text: the server's primary message or libpq's (a location libpq could
// misread so that its message quotes part of a password is refused before).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg_library.h"
#include "store/store.h"

namespace store::pg {

struct ServerError {
  std::string reason;
  Failure::Kind kind = Failure::Kind::Other;
};

// The rows (or the command's outcome) of one statement. Values are text.
class Rows {
 public:
  Rows(const Library& library, PGresult* result) : library_(&library), result_(result) {}
  Rows(Rows&& other) noexcept : library_(other.library_), result_(std::exchange(other.result_, nullptr)) {}
  Rows& operator=(Rows&&) = delete;
  ~Rows() { library_->clear(result_); }

  int count() const { return library_->ntuples(result_); }
  bool is_null(int row, int column) const { return library_->getisnull(result_, row, column) != 0; }
  std::string text(int row, int column) const {
    return std::string(library_->getvalue(result_, row, column),
                       static_cast<std::size_t>(library_->getlength(result_, row, column)));
  }
  // A bigint column; 0 for anything that is not one.
  std::int64_t integer(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE changed.
  std::int64_t changed() const;
  std::string_view command() const { return library_->cmd_status(result_); }

 private:
  const Library* library_;
  PGresult* result_;
};

class Connection {
 public:
  // Connects to the server a URI names (libpq reads the URI; a
  // connect_timeout of 10 s for each host applies unless the URI or
  // PGCONNECT_TIMEOUT says otherwise), then sets the session's lock timeout
  // and its schema (public, for every user alike). The server is asked to
  // send no notices (unless the URI or PGOPTIONS gives options of its own),
  // and none it sends later reaches standard error.
  static std::expected<Connection, ServerError> open(const Library& library, const std::string& uri,
                                                     std::chrono::milliseconds lock_timeout);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  bool is_broken() const;
  // Whether a transaction is open, and whether a statement in it failed.
  bool in_transaction() const;
  bool in_failed_transaction() const;

  // SQL without parameters, perhaps several statements; the last one's rows.
  std::expected<Rows, ServerError> exec(const std::string& sql);
  // A statement with text parameters, prepared on this connection the first
  // time it runs under its slot number.
  std::expected<Rows, ServerError> run(std::size_t slot, const char* sql, std::span<const std::string> parameters);
  // The same, not kept prepared.
  std::expected<Rows, ServerError> run_once(const char* sql, std::initializer_list<std::string_view> parameters);

 private:
  Connection(const Library& library, PGconn* connection) : library_(&library), connection_(connection) {}
  std::expected<Rows, ServerError> checked(PGresult* result);
  // Runs the prepared statement `name`, or sql itself when name is null.
  std::expected<Rows, ServerError> execute(const char* name, const char* sql, std::span<const std::string> parameters);
  ServerError error(const PGresult* result) const;

  const Library* library_;
  PGconn* connection_;
  std::vector<bool> prepared_;
};

// libpq's multi-line messages ("...failed: Connection refused\n\tIs the
// server running...?\n") as one line.
std::string one_line(std::string_view message);

}  // namespace store::pg
