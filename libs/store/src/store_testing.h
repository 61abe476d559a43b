// Test support for the store library's unit tests, in one place: values of
// calls that must succeed, the exact texts of refusals, a private scratch
// folder per test, and a fresh database per test on the PostgreSQL test
// server. The server is the one TESSALINE_TEST_POSTGRES names
// (scripts/pg-test-cluster sets it): a URI of a user allowed to create
// databases, connected to an existing one. Without it server tests are
// skipped, and say so. Helpers throw std::runtime_error to end a test; the
// only state they share is the counter that names folders and databases
// apart, which threads may use at once.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "store/store.h"

#ifdef _WIN32
#include <process.h>
#define STORE_TEST_PID _getpid()
#else
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#define STORE_TEST_PID ::getpid()
#endif

namespace store::testing {

namespace fs = std::filesystem;

// The value of a call that must succeed; a failure ends the test with its message.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}
inline void must(Result<void> result) {
  if (!result) throw std::runtime_error(result.error().message);
}

// The message of a call that must fail, to compare whole.
template <class T>
std::string failure_of(const Result<T>& result) {
  return result ? "(no failure)" : result.error().message;
}

// "store '<location as printed>': <reason>", as the store words a refusal.
inline std::string store_message(const std::string& location, const std::string& reason) {
  return "store '" + printable_location(location) + "': " + reason;
}

// A new empty folder, removed with everything in it when the test ends.
class TestFolder {
 public:
  TestFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("store-test-" + std::to_string(STORE_TEST_PID) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ec;
    // A test may have made parts of it read-only.
    for (const auto& entry : fs::recursive_directory_iterator(path_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const fs::path& path() const { return path_; }
  // A path inside the folder, as the UTF-8 text a store is opened with.
  std::string file(const std::string& name) const {
    const std::u8string text = (path_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  fs::path path_;
};

// The bytes of a file; empty for a folder or nothing.
inline std::string file_bytes(const std::string& utf8_path) {
  const fs::path path(std::u8string(utf8_path.begin(), utf8_path.end()));
  if (!fs::is_regular_file(path)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs SQL on a store file with SQLite alone, as another program would; the
// first value of the first row, or "" when there is none.
inline std::string file_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error, value;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    sqlite3_busy_timeout(db, 5000);
    const auto first = [](void* out, int columns, char** values, char**) {
      auto& text = *static_cast<std::pair<bool, std::string>*>(out);
      if (!text.first && columns > 0) text = {true, values[0] ? values[0] : ""};
      return 0;
    };
    std::pair<bool, std::string> found{false, ""};
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), first, &found, &message) != SQLITE_OK) {
      error = message ? message : sqlite3_errmsg(db);
    }
    sqlite3_free(message);
    value = found.second;
  }
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error(error);
  return value;
}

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

// A new database on the test server, dropped when the test ends.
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

#ifndef _WIN32
// Runs work as an ordinary user (root reads and writes any file) and returns
// what it returns; "no ordinary user" when the process cannot become one.
inline std::string as_ordinary_user(uid_t user, gid_t group, const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(group) == 0 && ::setuid(user) == 0;
    const std::string result = dropped ? work() : "no ordinary user";
    const ssize_t written = ::write(pipe_fds[1], result.data(), result.size());
    ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}
#endif

}  // namespace store::testing
