#include "pg_schema.h"

#include "schema_version.h"

namespace store::pg {
namespace {

// Schema version 1, the same tables and constraints as an SQLite store's.
// Unsigned values other than serials and sequences are stored bit for bit as
// signed bigints. `added` keeps the order rows were added in.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE evidence_store (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  application bigint NOT NULL,
  version bigint NOT NULL
);

CREATE TABLE tokens (
  serial bigint PRIMARY KEY CHECK (serial >= 0),
  epoch bigint NOT NULL,
  payload_hash text NOT NULL,
  authority text NOT NULL,
  signature text NOT NULL
);

CREATE TABLE seals (
  added bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  seal_id text NOT NULL,
  document_hash text NOT NULL,
  signature_hex text NOT NULL UNIQUE,
  signer_identity text NOT NULL,
  signed_at bigint NOT NULL
);
CREATE INDEX seals_by_id ON seals (seal_id);

CREATE TABLE proposals (
  added bigint GENERATED ALWAYS AS IDENTITY UNIQUE,
  id text PRIMARY KEY,
  title text NOT NULL,
  destination text NOT NULL,
  amount bigint NOT NULL,
  required_approvals bigint NOT NULL,
  total_signers bigint NOT NULL,
  executed boolean NOT NULL
);

CREATE TABLE approvals (
  added bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  proposal_id text NOT NULL REFERENCES proposals (id),
  officer text NOT NULL,
  approval_digest text NOT NULL,
  approved_at bigint NOT NULL,
  UNIQUE (proposal_id, officer)
);

CREATE TABLE ledger (
  sequence bigint PRIMARY KEY CHECK (sequence >= 1),
  event text NOT NULL,
  account text NOT NULL,
  amount bigint NOT NULL,
  timestamp bigint NOT NULL,
  previous_hash text NOT NULL,
  hash text NOT NULL
);
CREATE FUNCTION ledger_extends_tip() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.sequence IS DISTINCT FROM (SELECT coalesce(max(sequence), 0) + 1 FROM ledger)
     OR (NEW.sequence > 1 AND NEW.previous_hash IS DISTINCT FROM
         (SELECT hash FROM ledger WHERE sequence = NEW.sequence - 1)) THEN
    RAISE EXCEPTION 'ledger entry does not extend the chain';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER ledger_extends_tip BEFORE INSERT ON ledger
  FOR EACH ROW EXECUTE FUNCTION ledger_extends_tip();
)sql";

// Schema version 2, as an SQLite store's: standard time-stamp tokens kept
// whole, and the token counter (see sqlite_schema.cpp).
constexpr const char* kVersion2 = R"sql(
CREATE TABLE standard_tokens (
  serial bigint PRIMARY KEY CHECK (serial >= 0),
  gen_time_ms bigint NOT NULL,
  der bytea NOT NULL
);

CREATE TABLE token_counter (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  last_serial bigint CHECK (last_serial >= 0),
  newest_serial bigint,
  newest_time_ms bigint,
  CHECK ((newest_serial IS NULL) = (newest_time_ms IS NULL))
);
INSERT INTO token_counter (one, last_serial, newest_serial, newest_time_ms)
SELECT true, t.serial, t.serial,
       CASE WHEN t.epoch IS NULL THEN NULL
            WHEN t.epoch BETWEEN 0 AND 9223372036854775 THEN t.epoch * 1000
            ELSE -1 END
FROM (SELECT 1) AS one_row LEFT JOIN tokens AS t ON t.serial = (SELECT max(serial) FROM tokens);
)sql";

// Schema version 3, as an SQLite store's: the log (see sqlite_schema.cpp).
constexpr const char* kVersion3 = R"sql(
ALTER TABLE tokens ADD COLUMN leaf bigint UNIQUE CHECK (leaf >= 0);
ALTER TABLE standard_tokens ADD COLUMN leaf bigint UNIQUE CHECK (leaf >= 0);
ALTER TABLE seals ADD COLUMN leaf bigint UNIQUE CHECK (leaf >= 0);
ALTER TABLE proposals ADD COLUMN leaf bigint UNIQUE CHECK (leaf >= 0),
  ADD COLUMN executed_leaf bigint UNIQUE CHECK (executed_leaf >= 0);
ALTER TABLE approvals ADD COLUMN leaf bigint UNIQUE CHECK (leaf >= 0);
ALTER TABLE ledger ADD COLUMN leaf bigint UNIQUE CHECK (leaf >= 0);

CREATE TABLE log_state (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  size bigint NOT NULL CHECK (size >= 0)
);
CREATE TABLE log_hashes (
  level integer NOT NULL CHECK (level BETWEEN 0 AND 63),
  idx bigint NOT NULL CHECK (idx >= 0),
  hash bytea NOT NULL CHECK (length(hash) = 32),
  PRIMARY KEY (level, idx)
);
CREATE TABLE log_checkpoints (
  size bigint PRIMARY KEY CHECK (size >= 0),
  note text NOT NULL
);

CREATE TEMP TABLE log_upgrade ON COMMIT DROP AS
SELECT kind, num, row_number() OVER (ORDER BY part, num) - 1 AS leaf FROM (
  SELECT 0 AS part, 0 AS kind, serial AS num FROM tokens
  UNION ALL SELECT 0, 1, serial FROM standard_tokens
  UNION ALL SELECT 1, 2, added FROM seals
  UNION ALL SELECT 2, 3, added FROM proposals
  UNION ALL SELECT 3, 4, added FROM approvals
  UNION ALL SELECT 4, 5, added FROM proposals WHERE executed
  UNION ALL SELECT 5, 6, sequence FROM ledger) AS kept;
CREATE INDEX ON log_upgrade (kind, num);
UPDATE tokens AS t SET leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 0 AND u.num = t.serial;
UPDATE standard_tokens AS t SET leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 1 AND u.num = t.serial;
UPDATE seals AS t SET leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 2 AND u.num = t.added;
UPDATE proposals AS t SET leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 3 AND u.num = t.added;
UPDATE proposals AS t SET executed_leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 5 AND u.num = t.added;
UPDATE approvals AS t SET leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 4 AND u.num = t.added;
UPDATE ledger AS t SET leaf = u.leaf FROM log_upgrade AS u WHERE u.kind = 6 AND u.num = t.sequence;
INSERT INTO log_state (one, size) SELECT true, count(*) FROM log_upgrade;
)sql";

constexpr SchemaStep kSteps[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
};
static_assert(reach_this_version(kSteps));

// The tables a store has; one of them without the version row means the
// database is another program's.
// A table named evidence_store without both columns is another program's;
// the catalog tells even a user who may not read the table itself.
constexpr const char* kLook = R"sql(
SELECT to_regclass('evidence_store') IS NOT NULL,
       (SELECT count(*) FROM unnest(ARRAY['tokens', 'seals', 'proposals', 'approvals', 'ledger', 'standard_tokens', 'token_counter']) AS t (name)
        WHERE to_regclass(name) IS NOT NULL),
       (SELECT count(*) FROM pg_catalog.pg_attribute
        WHERE attrelid = to_regclass('evidence_store') AND attname IN ('application', 'version') AND NOT attisdropped)
)sql";

}  // namespace

namespace {

std::expected<Found, ServerError> look_once(Connection& connection) {
  const auto look = connection.exec(kLook);
  if (!look) return std::unexpected(look.error());
  const bool has_version_table = look->text(0, 0) == "t";
  if (!has_version_table) {
    const bool empty = look->integer(0, 1) == 0;
    return Found{empty, empty, 0};
  }
  if (look->integer(0, 2) != 2) return Found{false, false, 0};
  const auto row = connection.exec("SELECT application, version FROM evidence_store");
  if (!row) return std::unexpected(row.error());
  if (row->count() != 1 || row->integer(0, 0) != kApplicationId) return Found{false, false, 0};
  return Found{false, true, row->integer(0, 1)};
}

}  // namespace

std::expected<Found, ServerError> inspect(Connection& connection) {
  // to_regclass reads the newest catalog while the rest of the look reads
  // the statement's snapshot, so a look made just as another client commits
  // a new store can find its version table without its columns. A second
  // look sees that commit whole; a database that is really another
  // program's looks the same twice.
  auto found = look_once(connection);
  if (found && !found->empty && !found->ours) found = look_once(connection);
  return found;
}

std::expected<void, std::string> refusal(const Found& found) {
  if (found.empty) return {};
  if (!found.ours) return std::unexpected("a database of another program, not an evidence store");
  // A new store has no version row at all.
  if (auto refused = version_refusal(found.version, 1)) return std::unexpected(*refused);
  return {};
}

namespace {

std::expected<void, ServerError> apply_steps(Connection& connection) {
  const auto found = inspect(connection);
  if (!found) return std::unexpected(found.error());
  if (auto refused = refusal(*found); !refused) return std::unexpected(ServerError{refused.error()});
  if (found->version == kSchemaVersion) return {};
  for (const SchemaStep& step : kSteps) {
    if (step.version <= found->version) continue;
    if (auto done = connection.exec(step.sql); !done) return std::unexpected(done.error());
  }
  const std::string stamp = "INSERT INTO evidence_store (application, version) VALUES (" +
                            std::to_string(kApplicationId) + ", " + std::to_string(kSchemaVersion) +
                            ") ON CONFLICT (one) DO UPDATE SET version = excluded.version";
  if (auto stamped = connection.exec(stamp); !stamped) return std::unexpected(stamped.error());
  return {};
}

}  // namespace

std::expected<void, ServerError> bring_up_to_date(Connection& connection) {
  // Clients opening a new store at once take turns; the later ones find it
  // made. The lock is taken before the transaction, whose start makes the
  // tables another client has just committed visible.
  const std::string id = std::to_string(kApplicationId);
  if (auto locked = connection.exec("SELECT pg_advisory_lock(" + id + ")"); !locked) {
    return std::unexpected(locked.error());
  }
  std::expected<void, ServerError> applied;
  if (auto began = connection.exec("BEGIN"); !began) applied = std::unexpected(began.error());
  if (applied) applied = apply_steps(connection);
  if (applied) {
    auto committed = connection.exec("COMMIT");
    if (!committed) {
      applied = std::unexpected(committed.error());
    } else if (committed->command() != "COMMIT") {
      applied = std::unexpected(ServerError{"the store's tables could not be created"});
    }
  }
  if (!connection.is_broken()) {
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
    (void)connection.exec("SELECT pg_advisory_unlock(" + id + ")");
  }
  return applied;
}

const char* schema_step(std::int64_t version) {
  for (const SchemaStep& step : kSteps) {
    if (step.version == version) return step.sql;
  }
  return nullptr;
}

}  // namespace store::pg
