/*
 * Keeps one PostgreSQL connection for a store and starts transactions on it, one at a time.
 * Opening a store connects, inspects the database, and creates or upgrades the tables before the
 * store is handed out. Later, begin() connects again if needed and leaves BEGIN to
 * start_transaction, whose transaction sends its prepared statements back through run(). begin()
 * sets in_transaction_ and the transaction clears it when it ends.
 */
#include "pg_store.h"

#include "pg_schema.h"
#include "schema_version.h"
#include "server_location.h"

namespace store::pg {
namespace {

// Indexed by Query, so the order must be that of the enum: Query::Token is 2 and finds the third
// statement. The assertion below compares only the counts, so two swapped entries would still
// compile. The order of selected columns is fixed too, as pg_transaction.cpp reads them by
// position.
constexpr const char* kSql[] = {
    "SELECT max(serial) FROM tokens",
    // A serial already stored is left as it is, and the transaction stays
    // usable: the caller is told by the count of rows added.
    "INSERT INTO tokens (serial, epoch, payload_hash, authority, signature) VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT (serial) DO NOTHING",
    "SELECT serial, epoch, payload_hash, authority, signature FROM tokens WHERE serial = $1",
    "INSERT INTO seals (seal_id, document_hash, signature_hex, signer_identity, signed_at)"
    " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (signature_hex) DO NOTHING",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals WHERE signature_hex = $1",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals WHERE seal_id = $1"
    " ORDER BY added",
    "SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
    " WHERE id = $1",
    "SELECT officer, approval_digest, approved_at FROM approvals WHERE proposal_id = $1 ORDER BY added",
    "INSERT INTO proposals (id, title, destination, amount, required_approvals, total_signers, executed)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO NOTHING",
    "INSERT INTO approvals (proposal_id, officer, approval_digest, approved_at)"
    " SELECT $1, $2, $3, $4 WHERE EXISTS (SELECT 1 FROM proposals WHERE id = $1)"
    " ON CONFLICT (proposal_id, officer) DO NOTHING",
    "UPDATE proposals SET executed = true WHERE id = $1",
    "SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger"
    " ORDER BY sequence DESC LIMIT 1",
    "INSERT INTO ledger (sequence, event, account, amount, timestamp, previous_hash, hash)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)",
};
static_assert(std::size(kSql) == static_cast<std::size_t>(Query::Count));

}  // namespace

// location_ is made from uri_, which works because uri_ is declared first and so is initialised
// first.
PgStore::PgStore(const Library& library, std::string uri, const OpenOptions& options)
    : library_(library), uri_(std::move(uri)), location_(server::printable(uri_)), options_(options) {}

Failure PgStore::failure(std::string_view reason, Failure::Kind kind) const {
  // A busy store has a fixed message; the reason given is dropped.
  if (kind == Failure::Kind::Busy) return Failure{"store '" + location_ + "' is busy", kind};
  return Failure{"store '" + location_ + "': " + std::string(reason), kind};
}

Result<void> PgStore::connect() {
  // Drops the old connection first, so that a failed open leaves connection_ empty and the next
  // start() tries to connect again.
  connection_.reset();
  auto opened = Connection::open(library_, uri_, options_.busy_timeout);
  if (!opened) return std::unexpected(failure(opened.error()));
  connection_.emplace(std::move(*opened));
  return {};
}

Result<Rows> PgStore::run(Query query, std::initializer_list<std::string_view> parameters) {
  // The enum value is both the statement's slot on the connection and its index in kSql. There
  // must be a connection: it is used here without a check.
  const auto slot = static_cast<std::size_t>(query);
  auto rows = connection_->run(slot, kSql[slot], parameters);
  if (!rows) return std::unexpected(failure(rows.error()));
  return std::move(*rows);
}

Result<std::unique_ptr<Transaction>> PgStore::start(Mode mode) {
  if (!connection_ || connection_->is_broken()) {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  }
  return start_transaction(*this, mode);
}

Result<std::unique_ptr<Transaction>> PgStore::begin(Mode mode) {
  if (in_transaction_) return std::unexpected(failure("a transaction is already open"));
  auto transaction = start(mode);
  // A connection that was lost while idle is found out only now; nothing was
  // done on it, so one more connection is tried at once.
  if (!transaction && transaction.error().kind == Failure::Kind::Unavailable && connection_ &&
      connection_->is_broken()) {
    // Tried once more at most. If connecting itself failed, connection_ is empty and the failure
    // is returned without a second try.
    transaction = start(mode);
  }
  // Set only on success, so that a failed begin does not block the next one.
  if (transaction) in_transaction_ = true;
  return transaction;
}

Result<std::unique_ptr<Store>> open_postgres(std::string_view uri, const OpenOptions& options) {
  const auto library = pg::library();
  if (!library) return std::unexpected(Failure{"store '" + server::printable(uri) + "': " + library.error()});
  auto store = std::make_unique<PgStore>(**library, std::string(uri), options);
  if (auto connected = store->connect(); !connected) return std::unexpected(connected.error());
  const auto found = inspect(store->connection());
  if (!found) return std::unexpected(store->failure(found.error()));
  if (auto refused = refusal(*found); !refused) return std::unexpected(store->failure(refused.error()));
  // Checked before anything is written: without options.create an empty database stays empty.
  if (found->empty && !options.create) {
    return std::unexpected(store->failure("no store here yet (a command that keeps records makes one)"));
  }
  // The look above was made without a lock, so another client may have made the store since;
  // bring_up_to_date looks again under its lock.
  if (found->empty || found->version < kSchemaVersion) {
    if (auto made = bring_up_to_date(store->connection()); !made) {
      return std::unexpected(store->failure(made.error()));
    }
  }
  return store;
}

}  // namespace store::pg
