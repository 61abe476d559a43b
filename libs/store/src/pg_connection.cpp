#include "pg_connection.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace store::pg {
namespace {

// libpq prints on standard error whatever the server says while a connection
// is being made, before a notice processor can be set; a server shutting down
// at that moment says so whatever client_min_messages asks. For the length of
// the connect, standard error points at nothing (the program is single-threaded
// there, and what libpq would print is never an error of its own: those come
// back in the connection's error message).
class QuietStandardError {
 public:
  QuietStandardError() {
#ifndef _WIN32
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0) return;
    const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing >= 0) {
      ::dup2(nothing, STDERR_FILENO);
      ::close(nothing);
    }
#endif
  }
  ~QuietStandardError() {
#ifndef _WIN32
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
#endif
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

// SQLSTATE classes and codes that decide what a failure means to callers.
Failure::Kind kind_of(std::string_view sqlstate) {
  if (sqlstate == "40001" || sqlstate == "40P01") return Failure::Kind::Conflict;
  if (sqlstate == "55P03") return Failure::Kind::Busy;
  // Connection exceptions, the server shutting down or starting, too many
  // connections.
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P") || sqlstate == "53300") {
    return Failure::Kind::Unavailable;
  }
  return Failure::Kind::Other;
}

// Notices (a table that already exists, ...) are no concern of the program's
// users: libpq would print them on standard error.
void ignore_notice(void*, const char*) {}

}  // namespace

std::string one_line(std::string_view message) {
  std::string out;
  bool continuation = false;  // the previous line was a tab-indented one
  while (!message.empty()) {
    const std::size_t end = std::min(message.find('\n'), message.size());
    std::string_view line = message.substr(0, end);
    message.remove_prefix(std::min(end + 1, message.size()));
    const bool indented = line.starts_with('\t');
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) {
      // A hint under a message starts a sentence; its next lines go on with it.
      const bool ends_sentence = out.back() == '.' || out.back() == '?' || out.back() == ':';
      out += indented && !continuation && !ends_sentence ? ". " : indented ? " " : "; ";
    }
    continuation = indented;
    out += line;
  }
  return out;
}

std::int64_t Rows::integer(int row, int column) const {
  const char* text = library_->getvalue(result_, row, column);
  std::int64_t value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

std::int64_t Rows::changed() const {
  const char* text = library_->cmd_tuples(result_);
  std::int64_t value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

std::expected<Connection, ServerError> Connection::open(const Library& library, const std::string& uri,
                                                        std::chrono::milliseconds lock_timeout) {
  // Settings before the URI are defaults it may override.
  std::vector<const char*> keywords{"fallback_application_name"}, values{"tessaline-notary"};
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords.push_back("connect_timeout");
    values.push_back("10");
  }
  // The notice processor can only be set once the connection is made; until
  // then libpq prints what the server says on standard error. The server is
  // asked to say nothing short of an error (a warning that it is shutting
  // down, ...), from the moment it has read these options.
  if (std::getenv("PGOPTIONS") == nullptr) {
    keywords.push_back("options");
    values.push_back("-c client_min_messages=error");
  }
  keywords.push_back("dbname");
  values.push_back(uri.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = [&] {
    const QuietStandardError quiet;
    return library.connectdb_params(keywords.data(), values.data(), 1);
  }();
  if (raw == nullptr) return std::unexpected(ServerError{"out of memory", Failure::Kind::Other});
  Connection connection(library, raw);
  if (library.status(raw) != CONNECTION_OK) {
    return std::unexpected(ServerError{one_line(library.error_message(raw)), Failure::Kind::Unavailable});
  }
  library.set_notice_processor(raw, ignore_notice, nullptr);
  // A lock timeout of 0 would mean waiting for ever.
  const std::string timeout = std::to_string(std::max<std::chrono::milliseconds::rep>(lock_timeout.count(), 1));
  auto set = connection.run_once("SELECT set_config('lock_timeout', $1, false)", {timeout});
  if (!set) return std::unexpected(set.error());
  // Every client finds the store's tables in the same schema, whatever its
  // user's own schemas are.
  auto schema = connection.run_once("SELECT set_config('search_path', 'public', false)", {});
  if (!schema) return std::unexpected(schema.error());
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : library_(other.library_),
      connection_(std::exchange(other.connection_, nullptr)),
      prepared_(std::move(other.prepared_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  std::swap(library_, other.library_);
  std::swap(connection_, other.connection_);
  std::swap(prepared_, other.prepared_);
  return *this;
}

Connection::~Connection() {
  if (connection_ != nullptr) library_->finish(connection_);
}

bool Connection::is_broken() const { return library_->status(connection_) != CONNECTION_OK; }

bool Connection::in_transaction() const { return library_->transaction_status(connection_) != PQTRANS_IDLE; }

bool Connection::in_failed_transaction() const {
  return library_->transaction_status(connection_) == PQTRANS_INERROR;
}

ServerError Connection::error(const PGresult* result) const {
  const char* sqlstate = result ? library_->result_error_field(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? library_->result_error_field(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // Errors libpq raises itself (a lost connection) have no primary message
  // of the server's: the connection's message tells them.
  std::string reason = one_line(primary ? primary : library_->error_message(connection_));
  Failure::Kind kind = kind_of(sqlstate ? sqlstate : "");
  if (is_broken()) kind = Failure::Kind::Unavailable;
  return ServerError{std::move(reason), kind};
}

std::expected<Rows, ServerError> Connection::checked(PGresult* result) {
  Rows rows(*library_, result);
  const ExecStatusType status = library_->result_status(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  return std::unexpected(error(result));
}

std::expected<Rows, ServerError> Connection::exec(const std::string& sql) {
  return checked(library_->exec(connection_, sql.c_str()));
}

std::expected<Rows, ServerError> Connection::execute(const char* name, const char* sql,
                                                     std::span<const std::string> parameters) {
  std::vector<const char*> values;
  for (const std::string& text : parameters) {
    // A server's text ends at a NUL byte: such a value is refused, never cut.
    if (text.find('\0') != std::string::npos) {
      return std::unexpected(ServerError{"a value holding a NUL byte cannot be stored on a server"});
    }
    values.push_back(text.c_str());
  }
  const int count = static_cast<int>(values.size());
  if (name == nullptr) {
    return checked(library_->exec_params(connection_, sql, count, nullptr, values.data(), nullptr, nullptr, 0));
  }
  return checked(library_->exec_prepared(connection_, name, count, values.data(), nullptr, nullptr, 0));
}

std::expected<Rows, ServerError> Connection::run_once(const char* sql,
                                                      std::initializer_list<std::string_view> parameters) {
  const std::vector<std::string> texts(parameters.begin(), parameters.end());
  return execute(nullptr, sql, texts);
}

std::expected<Rows, ServerError> Connection::run(std::size_t slot, const char* sql,
                                                 std::span<const std::string> parameters) {
  if (prepared_.size() <= slot) prepared_.resize(slot + 1, false);
  const std::string name = "s" + std::to_string(slot);
  if (!prepared_[slot]) {
    auto made = checked(library_->prepare(connection_, name.c_str(), sql, static_cast<int>(parameters.size()), nullptr));
    if (!made) return std::unexpected(made.error());
    prepared_[slot] = true;
  }
  return execute(name.c_str(), sql, parameters);
}

}  // namespace store::pg
