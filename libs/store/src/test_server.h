// Test support: a fresh database on the PostgreSQL test server for each
// test, dropped when it ends. The server is the one TESSALINE_TEST_POSTGRES
// names (scripts/pg-test-cluster sets it): a URI of a user allowed to create
// databases, connected to an existing one. Without it server tests are
// skipped, and say so.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_folder.h"

namespace store::testing {

inline constexpr const char* kServerVariable = "TESSALINE_TEST_POSTGRES";
inline constexpr const char* kNoServer =
    "SKIPPED: no PostgreSQL test server; TESSALINE_TEST_POSTGRES names one (scripts/pg-test-cluster sets it)";

inline std::optional<std::string> test_server() {
  const char* uri = std::getenv(kServerVariable);
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

// The URI with another database, named in its query (which libpq reads after
// the path, so it wins).
inline std::string with_database(const std::string& uri, const std::string& database) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "dbname=" + database;
}

// Runs SQL on a database with libpq alone, as another client would; the
// first value of the first row, or "" when there is none.
inline std::string server_sql(const std::string& uri, const std::string& sql) {
  PGconn* connection = PQconnectdb(uri.c_str());
  std::string error, value;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    PQclear(result);
  }
  PQfinish(connection);
  if (!error.empty()) throw std::runtime_error(error);
  return value;
}

class TestDatabase {
 public:
  explicit TestDatabase(const std::string& server) : server_(server) {
    static std::atomic<int> counter{0};
    name_ = "store_test_" + std::to_string(STORE_TEST_PID) + "_" + std::to_string(counter++);
    server_sql(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    server_sql(server_, "CREATE DATABASE " + name_);
    location_ = with_database(server_, name_);
  }
  ~TestDatabase() {
    try {
      server_sql(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // Left for the cluster's removal at the end of the run.
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& location() const { return location_; }
  std::string sql(const std::string& statements) const { return server_sql(location_, statements); }

 private:
  std::string server_, name_, location_;
};

}  // namespace store::testing
