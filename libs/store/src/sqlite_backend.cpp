// The SQLite backend: its SQL, its one connection with the statements
// prepared on it, what SQLite's errors mean to a store's users, and opening a
// store file.
#include "sqlite_backend.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "logged_walk.h"
#include "sqlite_handle.h"
#include "sqlite_schema.h"
#include "store_file.h"

namespace store::sqlite {
namespace {

// backend.h's statements, in its order, with its parameters as ?1, ?2, ...
constexpr std::string_view kSql[] = {
    "SELECT last_serial, newest_serial, newest_time_ms FROM token_counter",
    "UPDATE token_counter SET last_serial = ?1",
    "UPDATE token_counter SET newest_serial = ?1, newest_time_ms = ?2",
    "SELECT 1 FROM tokens WHERE serial = ?1 UNION ALL SELECT 1 FROM standard_tokens WHERE serial = ?1",
    "INSERT INTO tokens (serial, epoch, payload_hash, authority, signature, leaf) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT (serial) DO NOTHING",
    "SELECT serial, epoch, payload_hash, authority, signature FROM tokens WHERE serial = ?1",
    "INSERT INTO standard_tokens (serial, gen_time_ms, der, leaf) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (serial) DO NOTHING",
    "SELECT serial, gen_time_ms, der FROM standard_tokens WHERE serial = ?1",
    "INSERT INTO seals (seal_id, document_hash, signature_hex, signer_identity, signed_at, leaf)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (signature_hex) DO NOTHING",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals"
    " WHERE signature_hex = ?1",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals"
    " WHERE seal_id = ?1 ORDER BY rowid",
    "SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
    " WHERE id = ?1",
    "SELECT officer, approval_digest, approved_at FROM approvals WHERE proposal_id = ?1 ORDER BY rowid",
    "INSERT INTO proposals (id, title, destination, amount, required_approvals, total_signers, executed, leaf,"
    " executed_leaf) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULLIF(?9, -1)) ON CONFLICT (id) DO NOTHING",
    // Nothing is written for a proposal that is not stored (rather than
    // failing its foreign key).
    "INSERT INTO approvals (proposal_id, officer, approval_digest, approved_at, leaf)"
    " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM proposals WHERE id = ?1)"
    " ON CONFLICT (proposal_id, officer) DO NOTHING",
    "UPDATE proposals SET executed = 1, executed_leaf = ?2 WHERE id = ?1 AND executed = 0",
    "SELECT 1 FROM proposals WHERE id = ?1",
    "SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger"
    " ORDER BY sequence DESC LIMIT 1",
    "INSERT INTO ledger (sequence, event, account, amount, timestamp, previous_hash, hash, leaf)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "SELECT size FROM log_state",
    "UPDATE log_state SET size = ?1",
    "SELECT hash FROM log_hashes WHERE level = ?1 AND idx = ?2",
    "INSERT INTO log_hashes (level, idx, hash) VALUES (?1, ?2, ?3)",
    "SELECT coalesce(max(idx) + 1, 0) FROM log_hashes WHERE level = 0",
    "SELECT leaf FROM tokens WHERE serial = ?1 UNION ALL SELECT leaf FROM standard_tokens WHERE serial = ?1",
    "SELECT leaf FROM seals WHERE signature_hex = ?1",
    "INSERT INTO log_checkpoints (size, note) VALUES (?1, ?2)"
    " ON CONFLICT (size) DO UPDATE SET note = excluded.note",
    "SELECT size, note FROM log_checkpoints ORDER BY size DESC LIMIT 1",
    "SELECT size, note FROM log_checkpoints WHERE size = ?1",
};
static_assert(std::size(kSql) == static_cast<std::size_t>(Query::Count));

constexpr std::string_view kWalkSql[] = {
    "SELECT serial, epoch, payload_hash, authority, signature FROM tokens ORDER BY serial",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals ORDER BY rowid",
    "SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
    " ORDER BY rowid",
    "SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger ORDER BY sequence",
    "SELECT serial, gen_time_ms, der FROM standard_tokens ORDER BY serial",
    "SELECT 0, serial, epoch, payload_hash, authority, signature, NULL, NULL FROM tokens"
    " UNION ALL SELECT 1, serial, NULL, NULL, NULL, NULL, gen_time_ms, der FROM standard_tokens ORDER BY 2",
    "",  // Walk::Logged: walk_sql() makes it
    "SELECT idx, hash FROM log_hashes WHERE level = 0 ORDER BY idx",
};
static_assert(std::size(kWalkSql) == static_cast<std::size_t>(Walk::Count));

// A walk's statement; Walk::Logged's is made once, from logged_walk.h's table.
std::string_view walk_sql(Walk walk) {
  if (walk == Walk::Logged) {
    static const std::string logged = logged_walk_sql({false, "der", "executed = 1"});
    return logged;
  }
  return kWalkSql[static_cast<std::size_t>(walk)];
}

// The backend's own statements around a transaction's.
enum class Control : std::size_t { Begin, BeginImmediate, Commit, Rollback, TakeSnapshot, Count };
constexpr std::string_view kControlSql[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // Any read of the database starts the snapshot a Read transaction sees.
    "SELECT 1 FROM sqlite_schema LIMIT 1",
};
static_assert(std::size(kControlSql) == static_cast<std::size_t>(Control::Count));

bool is_busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// Booleans are stored as 0 and 1.
void bind(Statement& statement, std::initializer_list<Value> values) {
  int index = 0;
  for (const Value& value : values) {
    ++index;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      statement.bind(index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      statement.bind(index, *text);
    } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
      statement.bind_blob(index, bytes->data);
    } else {
      statement.bind(index, std::int64_t{std::get<bool>(value) ? 1 : 0});
    }
  }
}

class StatementRow final : public Row {
 public:
  explicit StatementRow(const Statement& statement) : statement_(statement) {}
  bool is_null(int column) const override { return statement_.is_null(column); }
  std::int64_t integer(int column) const override { return statement_.integer(column); }
  std::string text(int column) const override { return statement_.text(column); }
  std::string bytes(int column) const override { return statement_.blob(column); }
  bool flag(int column) const override { return statement_.integer(column) != 0; }

 private:
  const Statement& statement_;
};

class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(std::string location) : location_(std::move(location)) {}

  const std::string& location() const override { return location_; }
  Result<void> begin(bool writable) override;
  bool rolled_back() const override { return sqlite3_get_autocommit(connection_.get()) != 0; }
  bool keeps_log() const override { return keeps_log_; }
  bool log_hashes_pending() const override { return log_hashes_pending_; }
  void set_log(bool keeps, bool pending) {
    keeps_log_ = keeps;
    log_hashes_pending_ = pending;
  }
  Result<std::int64_t> write(Query query, std::initializer_list<Value> values) override;
  Result<void> read(Query query, std::initializer_list<Value> values, const Visit& visit) override;
  Result<void> walk(Walk walk, const Visit& visit) override;
  Result<void> commit() override { return run(Control::Commit); }
  void roll_back() override {
    if (!sqlite3_get_autocommit(connection_.get())) (void)run(Control::Rollback);
  }

  // For opening the store.
  Connection& connection() { return connection_; }
  // Runs a statement without parameters nor rows (BEGIN, COMMIT).
  Result<void> run(Control control);
  Failure failure(std::string_view reason) const { return in_store(location_, reason); }
  // The connection's last error as a Failure; busy reads "... is busy".
  Failure sqlite_failure() const;

 private:
  // The cached statement, prepared on first use.
  Result<Statement*> cached(Statement& slot, std::string_view sql);
  // Steps a bound statement through its rows, then resets it.
  Result<void> rows(Statement& statement, const Visit& visit);

  std::string location_;
  bool keeps_log_ = true;
  bool log_hashes_pending_ = false;
  Connection connection_;
  std::array<Statement, static_cast<std::size_t>(Query::Count)> statements_;
  std::array<Statement, static_cast<std::size_t>(Control::Count)> controls_;
};

Result<Statement*> SqliteBackend::cached(Statement& slot, std::string_view sql) {
  if (!slot) {
    auto prepared = connection_.prepare(sql, true);
    if (!prepared) return std::unexpected(failure(prepared.error()));
    slot = std::move(*prepared);
  }
  return &slot;
}

Result<void> SqliteBackend::run(Control control) {
  const auto slot = static_cast<std::size_t>(control);
  auto prepared = cached(controls_[slot], kControlSql[slot]);
  if (!prepared) return std::unexpected(prepared.error());
  Resetting resetting(**prepared);
  if ((*prepared)->step() != SQLITE_DONE) return std::unexpected(sqlite_failure());
  return {};
}

Result<void> SqliteBackend::rows(Statement& statement, const Visit& visit) {
  Resetting resetting(statement);
  for (;;) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_failure());
    if (!visit(StatementRow(statement))) return {};
  }
}

Failure SqliteBackend::sqlite_failure() const {
  const int code = connection_.extended_error();
  if (is_busy(code)) return in_store(location_, "", Failure::Kind::Busy);
  if (code == SQLITE_READONLY_DIRECTORY) {
    return failure("its folder is read-only, and SQLite keeps its write-ahead log beside the file even to read");
  }
  return failure(connection_.error());
}

Result<void> SqliteBackend::begin(bool writable) {
  if (writable && sqlite3_db_readonly(connection_.get(), "main") == 1) {
    return std::unexpected(failure("cannot be written: the file is read-only"));
  }
  if (auto began = run(writable ? Control::BeginImmediate : Control::Begin); !began) return began;
  if (writable) return {};
  const auto slot = static_cast<std::size_t>(Control::TakeSnapshot);
  auto snapshot = cached(controls_[slot], kControlSql[slot]);
  Result<void> taken = snapshot ? rows(**snapshot, [](const Row&) { return false; })
                                : Result<void>(std::unexpected(snapshot.error()));
  if (!taken) roll_back();
  return taken;
}

Result<std::int64_t> SqliteBackend::write(Query query, std::initializer_list<Value> values) {
  const auto slot = static_cast<std::size_t>(query);
  auto statement = cached(statements_[slot], kSql[slot]);
  if (!statement) return std::unexpected(statement.error());
  Statement& s = **statement;
  Resetting resetting(s);
  bind(s, values);
  if (s.step() != SQLITE_DONE) return std::unexpected(sqlite_failure());
  return sqlite3_changes64(connection_.get());
}

Result<void> SqliteBackend::read(Query query, std::initializer_list<Value> values, const Visit& visit) {
  const auto slot = static_cast<std::size_t>(query);
  auto statement = cached(statements_[slot], kSql[slot]);
  if (!statement) return std::unexpected(statement.error());
  bind(**statement, values);
  return rows(**statement, visit);
}

Result<void> SqliteBackend::walk(Walk walk, const Visit& visit) {
  // Not a cached statement: visit may use those, and walks may nest.
  auto statement = connection_.prepare(walk_sql(walk), false);
  if (!statement) return std::unexpected(failure(statement.error()));
  return rows(*statement, visit);
}

#ifndef _WIN32
// A file URI for a path, read-only and immutable.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}
#endif

// The flags to open an existing or new file with, after making sure the path
// can hold a store; the reason when it cannot.
std::expected<int, std::string> prepare_file(const std::string& path, bool create) {
  const auto kind = files::kind_of(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == files::PathKind::Folder) return std::unexpected("is a folder, not a store file");
  if (*kind == files::PathKind::Other) return std::unexpected("is not a regular file");
  if (*kind == files::PathKind::File && files::has_other_names(path)) {
    return std::unexpected("has other names (hard links); keep a store under one name");
  }
  if (*kind == files::PathKind::File && !create && files::is_empty(path)) {
    return std::unexpected(std::string(kNoStoreYet));
  }
  if (*kind == files::PathKind::File) {
    if (auto readable = files::check_readable(path); !readable) return std::unexpected(readable.error());
    // SQLite keeps the log and the shared memory beside the file a link leads to.
    const std::string target = files::resolved(path);
    if (auto trusted = files::check_trusted(target, true); !trusted) return std::unexpected(trusted.error());
    for (const auto& [suffix, what] : {std::pair{"-wal", "write-ahead log"}, {"-shm", "shared-memory file"}}) {
      if (auto trusted = files::check_trusted(target + suffix, false); !trusted) {
        return std::unexpected("its " + std::string(what) + " '" + target + suffix + "' " + trusted.error());
      }
    }
    return files::is_write_protected(path) || !files::is_writable(path) ? SQLITE_OPEN_READONLY
                                                                         : SQLITE_OPEN_READWRITE;
  }
  if (!create) return std::unexpected(std::string(kNoStoreYet));
  if (auto parent = files::check_parent_folder(path); !parent) return std::unexpected(parent.error());
  const auto created = files::create_private_file(path);
  if (!created) return std::unexpected(created.error());
#ifdef _WIN32
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
#else
  return SQLITE_OPEN_READWRITE;
#endif
}

// Settings of the connection; the journal mode is the only one written into
// the file.
Result<void> configure(SqliteBackend& store, bool in_memory) {
  Connection& connection = store.connection();
  std::string journal;
  {
    auto mode = connection.prepare("PRAGMA journal_mode = WAL", false);
    if (!mode) return std::unexpected(store.failure(mode.error()));
    if (mode->step() != SQLITE_ROW) return std::unexpected(store.sqlite_failure());
    journal = mode->text(0);
  }
  const bool read_only = sqlite3_db_readonly(connection.get(), "main") == 1;
  if (journal != "wal" && !in_memory && !read_only) {
    return std::unexpected(store.failure("cannot use write-ahead logging (journal mode " + journal + ")"));
  }
  if (auto set = connection.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"); !set) {
    return std::unexpected(store.failure(set.error()));
  }
  if (!in_memory && !read_only) {
    // The log file stays beside the store from run to run instead of being
    // made and synced anew by each one-shot command. Closing still copies
    // the log back into the file, so that between commands the file alone
    // holds everything (it may be copied as it is).
    int persist = 1;
    sqlite3_file_control(connection.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  return {};
}

Result<void> upgrade(SqliteBackend& store) {
  if (auto began = store.run(Control::BeginImmediate); !began) return began;
  if (auto done = bring_up_to_date(store.connection()); !done) {
    Failure failure = store.failure(done.error());
    (void)store.run(Control::Rollback);
    return std::unexpected(std::move(failure));
  }
  if (auto committed = store.run(Control::Commit); !committed) {
    (void)store.run(Control::Rollback);
    return committed;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Backend>> open_sqlite(std::string_view path, const OpenOptions& options) {
  auto store = std::make_unique<SqliteBackend>(std::string(path));
  if (path.empty()) return std::unexpected(store->failure("no file named"));
  const bool in_memory = path == ":memory:";
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (!in_memory) {
    const auto prepared = prepare_file(store->location(), options.create);
    if (!prepared) return std::unexpected(store->failure(prepared.error()));
    flags = *prepared;
  }
  Connection& connection = store->connection();
  // Debian's SQLite reads a name starting with "file:" as a URI; a store's
  // location is always a path.
  std::string name = path.starts_with("file:") ? "./" + store->location() : store->location();
#ifndef _WIN32
  // A read-only file whose log was copied back has nothing beside it to
  // read: opened as immutable, SQLite makes no shared-memory file either
  // (one made now would carry the file's read-only mode and stop later
  // writers after the file is made writable again).
  // The log is looked for where SQLite keeps it: beside the file a symbolic
  // link leads to.
  if (flags == SQLITE_OPEN_READONLY &&
      files::kind_of(files::resolved(store->location()) + "-wal") == files::PathKind::Missing) {
    name = immutable_uri(store->location());
    flags |= SQLITE_OPEN_URI;
  }
#endif
  if (auto opened = connection.open(name, flags); !opened) {
    return std::unexpected(store->failure(opened.error()));
  }
  const auto timeout = std::clamp<std::chrono::milliseconds::rep>(options.busy_timeout.count(), 0, INT_MAX);
  sqlite3_busy_timeout(connection.get(), static_cast<int>(timeout));
  // Everything is checked before anything is written, the journal mode
  // included; a refused database is closed without a checkpoint.
  const auto found = inspect(connection);
  if (!found) {
    sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(store->sqlite_failure());
  }
  if (auto refused = refusal(*found); !refused) {
    sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(store->failure(refused.error()));
  }
  if (auto configured = configure(*store, in_memory); !configured) {
    return std::unexpected(configured.error());
  }
  if (!in_memory && sqlite3_db_readonly(connection.get(), "main") == 0) {
    // The log and the shared memory, made by now, hold the store's records too.
    const std::string target = files::resolved(store->location());
    for (const char* suffix : {"-wal", "-shm"}) files::make_private(target + suffix);
  }
  if (found->version < kSchemaVersion && found->version > 0 && sqlite3_db_readonly(connection.get(), "main") == 1) {
    // A store of an older version that cannot be written is still read.
    if (auto viewed = read_as_current(connection, found->version); !viewed) {
      return std::unexpected(store->failure(viewed.error()));
    }
    store->set_log(false, false);
  } else if (found->version < kSchemaVersion) {
    if (auto upgraded = upgrade(*store); !upgraded) return std::unexpected(upgraded.error());
    // The records kept before the log have leaves; their hashes are made
    // by the rules, which know the leaves' layout.
    store->set_log(true, found->version > 0 && found->version < 3);
  }
  return std::unique_ptr<Backend>(std::move(store));
}

}  // namespace store::sqlite
