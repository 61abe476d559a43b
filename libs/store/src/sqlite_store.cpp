#include "sqlite_store.h"

#include <algorithm>
#include <climits>

#include "sqlite_schema.h"
#include "store_file.h"

namespace store::sqlite {
namespace {

constexpr std::string_view kSql[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // Any read of the database starts the snapshot a Read transaction sees.
    "SELECT 1 FROM sqlite_schema LIMIT 1",
    "SELECT max(serial) FROM tokens",
    "INSERT INTO tokens (serial, epoch, payload_hash, authority, signature) VALUES (?1, ?2, ?3, ?4, ?5)",
    "SELECT serial, epoch, payload_hash, authority, signature FROM tokens WHERE serial = ?1",
    "INSERT INTO seals (seal_id, document_hash, signature_hex, signer_identity, signed_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (signature_hex) DO NOTHING",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals"
    " WHERE signature_hex = ?1",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals"
    " WHERE seal_id = ?1 ORDER BY rowid",
    "SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
    " WHERE id = ?1",
    "SELECT officer, approval_digest, approved_at FROM approvals WHERE proposal_id = ?1 ORDER BY rowid",
    "INSERT INTO proposals (id, title, destination, amount, required_approvals, total_signers, executed)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "INSERT INTO approvals (proposal_id, officer, approval_digest, approved_at) VALUES (?1, ?2, ?3, ?4)",
    "UPDATE proposals SET executed = 1 WHERE id = ?1",
    "SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger"
    " ORDER BY sequence DESC LIMIT 1",
    "INSERT INTO ledger (sequence, event, account, amount, timestamp, previous_hash, hash)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
};
static_assert(std::size(kSql) == static_cast<std::size_t>(Query::Count));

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

bool is_busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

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
    return std::unexpected("no store here yet (a command that keeps records makes one)");
  }
  if (*kind == files::PathKind::File) {
    if (auto readable = files::check_readable(path); !readable) return std::unexpected(readable.error());
    return files::is_write_protected(path) || !files::is_writable(path) ? SQLITE_OPEN_READONLY
                                                                         : SQLITE_OPEN_READWRITE;
  }
  if (!create) return std::unexpected("no store here yet (a command that keeps records makes one)");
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
Result<void> configure(SqliteStore& store, bool in_memory) {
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

Result<void> upgrade(SqliteStore& store) {
  if (auto began = store.run(Query::BeginImmediate); !began) return began;
  if (auto done = bring_up_to_date(store.connection()); !done) {
    Failure failure = store.failure(done.error());
    (void)store.run(Query::Rollback);
    return std::unexpected(std::move(failure));
  }
  if (auto committed = store.run(Query::Commit); !committed) {
    (void)store.run(Query::Rollback);
    return committed;
  }
  return {};
}

}  // namespace

Result<Statement*> SqliteStore::statement(Query query) {
  Statement& slot = statements_[static_cast<std::size_t>(query)];
  if (!slot) {
    auto prepared = connection_.prepare(kSql[static_cast<std::size_t>(query)], true);
    if (!prepared) return std::unexpected(failure(prepared.error()));
    slot = std::move(*prepared);
  }
  return &slot;
}

Result<void> SqliteStore::run(Query query) {
  auto prepared = statement(query);
  if (!prepared) return std::unexpected(prepared.error());
  Resetting resetting(**prepared);
  if ((*prepared)->step() != SQLITE_DONE) return std::unexpected(sqlite_failure());
  return {};
}

Failure SqliteStore::failure(std::string_view reason) const {
  return Failure{"store '" + location_ + "': " + std::string(reason)};
}

Failure SqliteStore::sqlite_failure() const {
  const int code = connection_.extended_error();
  if (is_busy(code)) return Failure{"store '" + location_ + "' is busy", Failure::Kind::Busy};
  if (code == SQLITE_READONLY_DIRECTORY) {
    return failure("its folder is read-only, and SQLite keeps its write-ahead log beside the file even to read");
  }
  return failure(connection_.error());
}

Result<std::unique_ptr<Transaction>> SqliteStore::begin(Mode mode) {
  if (in_transaction_) return std::unexpected(failure("a transaction is already open"));
  auto transaction = start_transaction(*this, mode);
  if (transaction) in_transaction_ = true;
  return transaction;
}

Result<std::unique_ptr<Store>> open_sqlite(std::string_view path, const OpenOptions& options) {
  auto store = std::make_unique<SqliteStore>(std::string(path));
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
  if (flags == SQLITE_OPEN_READONLY && files::kind_of(store->location() + "-wal") == files::PathKind::Missing) {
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
  if (found->version < kSchemaVersion) {
    if (auto upgraded = upgrade(*store); !upgraded) return std::unexpected(upgraded.error());
  }
  return store;
}

}  // namespace store::sqlite
