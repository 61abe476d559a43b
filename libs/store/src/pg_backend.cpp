// The PostgreSQL backend: its SQL, its one connection (made again when lost)
// with the statements prepared on it, walks by cursor, and opening a store on
// a server.
#include "pg_backend.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "logged_walk.h"
#include "pg_connection.h"
#include "pg_schema.h"
#include "schema_version.h"
#include "server_location.h"

namespace store::pg {
namespace {

// backend.h's statements, in its order, with its parameters as $1, $2, ...
// A row whose key is stored already is left as it is, and the transaction
// stays usable: the count of rows written tells.
constexpr const char* kSql[] = {
    "SELECT last_serial, newest_serial, newest_time_ms FROM token_counter",
    "UPDATE token_counter SET last_serial = $1",
    "UPDATE token_counter SET newest_serial = $1, newest_time_ms = $2",
    "SELECT 1 FROM tokens WHERE serial = $1 UNION ALL SELECT 1 FROM standard_tokens WHERE serial = $1",
    "INSERT INTO tokens (serial, epoch, payload_hash, authority, signature, leaf) VALUES ($1, $2, $3, $4, $5, $6)"
    " ON CONFLICT (serial) DO NOTHING",
    "SELECT serial, epoch, payload_hash, authority, signature FROM tokens WHERE serial = $1",
    "INSERT INTO standard_tokens (serial, gen_time_ms, der, leaf) VALUES ($1, $2, $3, $4)"
    " ON CONFLICT (serial) DO NOTHING",
    "SELECT serial, gen_time_ms, encode(der, 'hex') FROM standard_tokens WHERE serial = $1",
    "INSERT INTO seals (seal_id, document_hash, signature_hex, signer_identity, signed_at, leaf)"
    " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (signature_hex) DO NOTHING",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals WHERE signature_hex = $1",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals WHERE seal_id = $1"
    " ORDER BY added",
    "SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
    " WHERE id = $1",
    "SELECT officer, approval_digest, approved_at FROM approvals WHERE proposal_id = $1 ORDER BY added",
    "INSERT INTO proposals (id, title, destination, amount, required_approvals, total_signers, executed, leaf,"
    " executed_leaf) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULLIF($9, -1)) ON CONFLICT (id) DO NOTHING",
    "INSERT INTO approvals (proposal_id, officer, approval_digest, approved_at, leaf)"
    " SELECT $1, $2, $3, $4, $5 WHERE EXISTS (SELECT 1 FROM proposals WHERE id = $1)"
    " ON CONFLICT (proposal_id, officer) DO NOTHING",
    "UPDATE proposals SET executed = true, executed_leaf = $2 WHERE id = $1 AND NOT executed",
    "SELECT 1 FROM proposals WHERE id = $1",
    "SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger"
    " ORDER BY sequence DESC LIMIT 1",
    "INSERT INTO ledger (sequence, event, account, amount, timestamp, previous_hash, hash, leaf)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
    "SELECT size FROM log_state",
    "UPDATE log_state SET size = $1",
    "SELECT encode(hash, 'hex') FROM log_hashes WHERE level = $1 AND idx = $2",
    "INSERT INTO log_hashes (level, idx, hash) VALUES ($1, $2, $3)",
    "SELECT coalesce(max(idx) + 1, 0) FROM log_hashes WHERE level = 0",
    "SELECT leaf FROM tokens WHERE serial = $1 UNION ALL SELECT leaf FROM standard_tokens WHERE serial = $1",
    "SELECT leaf FROM seals WHERE signature_hex = $1",
    "INSERT INTO log_checkpoints (size, note) VALUES ($1, $2)"
    " ON CONFLICT (size) DO UPDATE SET note = excluded.note",
    "SELECT size, note FROM log_checkpoints ORDER BY size DESC LIMIT 1",
    "SELECT size, note FROM log_checkpoints WHERE size = $1",
};
// A Query's number is its index in kSql, so a statement added on one side alone fails to compile.
// Only the count is checked: two entries swapped would still build, so the order has to be kept by
// hand.
static_assert(std::size(kSql) == static_cast<std::size_t>(Query::Count));

constexpr const char* kWalkSql[] = {
    "SELECT serial, epoch, payload_hash, authority, signature FROM tokens ORDER BY serial",
    "SELECT seal_id, document_hash, signature_hex, signer_identity, signed_at FROM seals ORDER BY added",
    "SELECT id, title, destination, amount, required_approvals, total_signers, executed FROM proposals"
    " ORDER BY added",
    "SELECT sequence, event, account, amount, timestamp, previous_hash, hash FROM ledger ORDER BY sequence",
    "SELECT serial, gen_time_ms, encode(der, 'hex') FROM standard_tokens ORDER BY serial",
    "SELECT 0, serial, epoch, payload_hash, authority, signature, NULL, NULL FROM tokens"
    " UNION ALL SELECT 1, serial, NULL, NULL, NULL, NULL, gen_time_ms, encode(der, 'hex') FROM standard_tokens"
    " ORDER BY 2",
    "",  // Walk::Logged: walk_sql() makes it
    "SELECT idx, encode(hash, 'hex') FROM log_hashes WHERE level = 0 ORDER BY idx",
};
// The same bargain for walks: Walk::Logged keeps a place in the table so that the walks after it
// stay at their own index.
static_assert(std::size(kWalkSql) == static_cast<std::size_t>(Walk::Count));

// A walk's statement; Walk::Logged's is made once, from logged_walk.h's table.
std::string_view walk_sql(Walk walk) {
  if (walk == Walk::Logged) {
    // Static, because the caller gets a view into this string and it has to outlive the call. DER
    // is selected as hex, as in the other statements, so that ResultRow::bytes can decode it.
    static const std::string logged = logged_walk_sql({true, "encode(der, 'hex')", "executed"});
    return logged;
  }
  return kWalkSql[static_cast<std::size_t>(walk)];
}

// Bytes as bytea's hex input ("\\x0aff"), and back from encode(..., 'hex'):
// parameters and results stay text, whatever bytea_output the server has.
std::string bytea_input(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (const char c : bytes) {
    // The cast comes before the shift because char may be signed: 0xff would then be -1, and -1 >>
    // 4 would index before the table. As unsigned it gives 15 and 15, "ff".
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Expects the output of encode(..., 'hex'): digits are not validated, and an odd last one would be
// dropped by the halved size. Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give
// 10; "4a" becomes 4 << 4 | 10, or 74.
std::string from_hex(std::string_view hex) {
  const auto nibble = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// Values as the text the server reads them from.
std::vector<std::string> texts(std::initializer_list<Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Value& value : values) {
    // Each kind of value has its own spelling: a number in decimal, text copied as it is, Bytes as
    // bytea hex. Text and Bytes must stay distinct types, or binary data would be sent as plain
    // text.
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out.push_back(std::to_string(*number));
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      out.emplace_back(*text);
    } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
      out.push_back(bytea_input(bytes->data));
    } else {
      out.emplace_back(std::get<bool>(value) ? "true" : "false");
    }
  }
  return out;
}

// A view of one row that borrows the Rows it points into. It is good only during the visit call it
// is passed to, so a visitor that keeps anything must keep the values, not the row.
class ResultRow final : public Row {
 public:
  ResultRow(const Rows& rows, int index) : rows_(rows), index_(index) {}
  bool is_null(int column) const override { return rows_.is_null(index_, column); }
  std::int64_t integer(int column) const override { return rows_.integer(index_, column); }
  std::string text(int column) const override { return rows_.text(index_, column); }
  // The statements select bytea columns as encode(column, 'hex').
  std::string bytes(int column) const override { return from_hex(rows_.text(index_, column)); }
  // The server writes a boolean result as "t" or "f", unlike the "true" and "false" that texts()
  // sends as parameters.
  bool flag(int column) const override { return rows_.text(index_, column) == "t"; }

 private:
  const Rows& rows_;
  int index_;
};

// Visits rows until visit returns false; whether it never did.
bool visit_rows(const Rows& rows, const Visit& visit) {
  for (int i = 0; i < rows.count(); ++i) {
    if (!visit(ResultRow(rows, i))) return false;
  }
  return true;
}

// One store on one connection. begin() opens the transaction that write(), read() and walk() then
// run in, and commit() or roll_back() ends it; those calls use connection_ without checking it, so
// a successful begin() has to come first.
class PgBackend final : public Backend {
 public:
  PgBackend(const Library& library, std::string uri, const OpenOptions& options)
      : library_(library), uri_(std::move(uri)), location_(server::printable(uri_)), options_(options) {}

  const std::string& location() const override { return location_; }
  Result<void> begin(bool writable) override;
  bool rolled_back() const override { return connection_->in_failed_transaction(); }
  bool log_hashes_pending() const override { return log_hashes_pending_; }
  // Nothing sets this back: once raised while opening, the flag holds for the life of this
  // backend.
  void set_log_hashes_pending() { log_hashes_pending_ = true; }
  Result<std::int64_t> write(Query query, std::initializer_list<Value> values) override;
  Result<void> read(Query query, std::initializer_list<Value> values, const Visit& visit) override;
  Result<void> walk(Walk walk, const Visit& visit) override;
  Result<void> commit() override;
  void roll_back() override {
    // The connection is absent after a failed reconnect, and a broken one has no session left to
    // roll back. A failed transaction still counts as open here, so it is ended too. The outcome
    // is dropped because this is itself the clean-up path.
    if (connection_ && !connection_->is_broken() && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  }

  // Connects, or connects again after the connection was lost.
  Result<void> connect();
  Connection& connection() { return *connection_; }
  Failure failure(std::string_view reason) const { return in_store(location_, reason); }
  Failure failure(const ServerError& error) const { return in_store(location_, error.reason, error.kind); }

 private:
  // Connects when there is no connection, then BEGIN.
  Result<void> start(bool writable);
  Result<Rows> run(Query query, std::initializer_list<Value> values);
  Result<Rows> exec(const std::string& sql);

  // Borrowed, not owned: the library has to outlive the backend and the connection made from it.
  const Library& library_;
  // uri_ has to stay declared before location_: members are initialised in this order, and
  // location_ is computed from uri_.
  std::string uri_, location_;
  OpenOptions options_;
  std::optional<Connection> connection_;
  bool log_hashes_pending_ = false;
  int cursors_ = 0;  // named apart within a transaction
};

Result<void> PgBackend::connect() {
  // The old connection is closed before the new one is tried. If opening fails, connection_ stays
  // empty, which start() takes as a reason to connect again. A new Connection also starts with
  // nothing marked as prepared, so statements are prepared afresh on the new session.
  connection_.reset();
  auto opened = Connection::open(library_, uri_, options_.busy_timeout);
  if (!opened) return std::unexpected(failure(opened.error()));
  connection_.emplace(std::move(*opened));
  return {};
}

Result<Rows> PgBackend::run(Query query, std::initializer_list<Value> values) {
  // The query's number picks the SQL and also names the prepared statement: query 3 runs kSql[3]
  // as "s3". The text for a slot must therefore never vary between calls, as only the first one is
  // prepared.
  const auto slot = static_cast<std::size_t>(query);
  auto rows = connection_->run(slot, kSql[slot], texts(values));
  if (!rows) return std::unexpected(failure(rows.error()));
  return std::move(*rows);
}

Result<Rows> PgBackend::exec(const std::string& sql) {
  auto rows = connection_->exec(sql);
  if (!rows) return std::unexpected(failure(rows.error()));
  return std::move(*rows);
}

Result<void> PgBackend::start(bool writable) {
  if (!connection_ || connection_->is_broken()) {
    if (auto connected = connect(); !connected) return connected;
  }
  // Cursors end with their transaction, so their names can start from walk0 again.
  cursors_ = 0;
  // One round trip each way: BEGIN and what the transaction must do first.
  const char* sql = writable ? "BEGIN ISOLATION LEVEL READ COMMITTED; SELECT version FROM evidence_store FOR UPDATE"
                             : "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY; SELECT 1";
  // For a writer, the row lock on evidence_store makes it wait for the writer before it, up to the
  // session's lock timeout, which comes back as Busy. For a reader, SELECT 1 matters because
  // REPEATABLE READ takes its snapshot at the first query, not at BEGIN; without it the snapshot
  // would date from the caller's first read.
  auto began = exec(sql);
  if (began) return {};
  // BEGIN may have worked and the lock failed, which leaves a failed transaction open; every later
  // statement on this connection would be refused until it is rolled back. The error returned is
  // still the first one.
  roll_back();
  return std::unexpected(began.error());
}

Result<void> PgBackend::begin(bool writable) {
  auto began = start(writable);
  // A connection that was lost while idle is found out only now; nothing was
  // done on it, so one more connection is tried at once.
  if (!began && began.error().kind == Failure::Kind::Unavailable && connection_ && connection_->is_broken()) {
    // start() sees the broken connection and replaces it. There is just one retry, and none when
    // connecting itself failed, since connection_ is then empty.
    began = start(writable);
  }
  return began;
}

Result<std::int64_t> PgBackend::write(Query query, std::initializer_list<Value> values) {
  const auto written = run(query, values);
  if (!written) return std::unexpected(written.error());
  // Zero is not an error but an answer: an INSERT that met a stored key under ON CONFLICT DO
  // NOTHING, or an UPDATE whose condition matched no row, such as marking a proposal executed
  // twice.
  return written->changed();
}

Result<void> PgBackend::read(Query query, std::initializer_list<Value> values, const Visit& visit) {
  const auto rows = run(query, values);
  if (!rows) return std::unexpected(rows.error());
  // A visitor that stops early has what it wanted, so that counts as success, and so does finding
  // no row at all.
  visit_rows(*rows, visit);
  return {};
}

Result<void> PgBackend::walk(Walk walk, const Visit& visit) {
  // A cursor of its own, read a block at a time: constant memory, and the
  // connection stays free for what visit asks of the transaction.
  const std::string cursor = "walk" + std::to_string(cursors_++);
  const std::string sql(walk_sql(walk));
  // A cursor declared without HOLD exists only inside a transaction, so a walk needs begin()
  // first. The numbered name lets visit start another walk before this one ends: the outer is
  // walk0, the inner walk1.
  if (auto declared = exec("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql); !declared) {
    return std::unexpected(declared.error());
  }
  for (;;) {
    const auto block = exec("FETCH FORWARD 500 FROM " + cursor);
    // The cursor needs no CLOSE on this path: a failed statement has failed the transaction, and
    // the cursor goes when that ends.
    if (!block) return std::unexpected(block.error());
    // An empty block marks the end, so 1,200 rows take four fetches: 500, 500, 200 and 0. When
    // visit returns false, the rest of its block is skipped and nothing more is fetched.
    if (block->count() == 0 || !visit_rows(*block, visit)) break;
  }
  // Reached after an early stop as well, so the cursor does not stay open until the transaction
  // ends.
  if (auto closed = exec("CLOSE " + cursor); !closed) return std::unexpected(closed.error());
  return {};
}

Result<void> PgBackend::commit() {
  const auto committed = exec("COMMIT");
  // This catches a COMMIT that failed outright, for example because the connection was lost. The
  // server's ROLLBACK answer has a success status and gets past this check, which is why the
  // command tag is compared next.
  if (!committed) return std::unexpected(committed.error());
  // A transaction the server had rolled back answers COMMIT with ROLLBACK.
  if (committed->command() != "COMMIT") return std::unexpected(failure("the transaction was rolled back"));
  return {};
}

}  // namespace

// Connects, looks at what the database holds, and changes it only after the checks on that have
// passed. An early return destroys the backend and with it closes the connection.
Result<std::unique_ptr<Backend>> open_postgres(std::string_view uri, const OpenOptions& options) {
  const auto library = pg::library();
  if (!library) return std::unexpected(in_store(server::printable(uri), library.error()));
  auto store = std::make_unique<PgBackend>(**library, std::string(uri), options);
  // Connected here instead of by the first begin(), since inspect() and bring_up_to_date() use the
  // connection directly, outside this class's transactions.
  if (auto connected = store->connect(); !connected) return std::unexpected(connected.error());
  const auto found = inspect(store->connection());
  if (!found) return std::unexpected(store->failure(found.error()));
  // Refusal is decided before the empty and version checks below, so a database that is turned
  // down is left unaltered.
  if (auto refused = refusal(*found); !refused) return std::unexpected(store->failure(refused.error()));
  if (found->empty && !options.create) return std::unexpected(store->failure(kNoStoreYet));
  // found keeps the state from before the upgrade, and the test on version 3 inside relies on
  // that: a store found at version 2 is marked as having log hashes pending, while one just made
  // from empty is not.
  if (found->empty || found->version < kSchemaVersion) {
    if (auto made = bring_up_to_date(store->connection()); !made) {
      return std::unexpected(store->failure(made.error()));
    }
    // Another client may have upgraded it meanwhile; the rules find out.
    if (!found->empty && found->version < 3) store->set_log_hashes_pending();
  }
  return std::unique_ptr<Backend>(std::move(store));
}

}  // namespace store::pg
