#include "sqlite_schema.h"

namespace store::sqlite {
namespace {

// Schema version 1. Unsigned values other than serials and sequences are
// stored bit for bit as signed integers (see backend.h). The constraints hold
// whichever process writes: a serial or a sequence is stored once, a seal's
// signature once, an officer approves a proposal once, and a ledger entry
// must extend the chain's tip.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE tokens (
  serial INTEGER PRIMARY KEY CHECK (serial >= 0),
  epoch INTEGER NOT NULL,
  payload_hash TEXT NOT NULL,
  authority TEXT NOT NULL,
  signature TEXT NOT NULL
) STRICT;

CREATE TABLE seals (
  seal_id TEXT NOT NULL,
  document_hash TEXT NOT NULL,
  signature_hex TEXT NOT NULL UNIQUE,
  signer_identity TEXT NOT NULL,
  signed_at INTEGER NOT NULL
) STRICT;
CREATE INDEX seals_by_id ON seals (seal_id);

CREATE TABLE proposals (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL,
  destination TEXT NOT NULL,
  amount INTEGER NOT NULL,
  required_approvals INTEGER NOT NULL,
  total_signers INTEGER NOT NULL,
  executed INTEGER NOT NULL CHECK (executed IN (0, 1))
) STRICT;

CREATE TABLE approvals (
  proposal_id TEXT NOT NULL REFERENCES proposals (id),
  officer TEXT NOT NULL,
  approval_digest TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  UNIQUE (proposal_id, officer)
) STRICT;

CREATE TABLE ledger (
  sequence INTEGER PRIMARY KEY CHECK (sequence >= 1),
  event TEXT NOT NULL,
  account TEXT NOT NULL,
  amount INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  previous_hash TEXT NOT NULL,
  hash TEXT NOT NULL
) STRICT;
CREATE TRIGGER ledger_extends_tip BEFORE INSERT ON ledger
WHEN NEW.sequence IS NOT (SELECT coalesce(max(sequence), 0) + 1 FROM ledger)
  OR (NEW.sequence > 1 AND NEW.previous_hash IS NOT
      (SELECT hash FROM ledger WHERE sequence = NEW.sequence - 1))
BEGIN
  SELECT RAISE(ABORT, 'ledger entry does not extend the chain');
END;
)sql";

// Schema version 2: standard time-stamp tokens kept whole, and the token
// counter, one row: the last serial issued to a token of either kind (a
// deleted row never frees its serial) and the newest token's serial and time
// in milliseconds. A store of version 1 continues from its largest serial,
// that token's epoch in milliseconds its newest time (an epoch too large for
// milliseconds below 2^63 is the latest time there is, as store::token_time_ms
// counts it: -1, the bits of 2^64 - 1).
constexpr const char* kVersion2 = R"sql(
CREATE TABLE standard_tokens (
  serial INTEGER PRIMARY KEY CHECK (serial >= 0),
  gen_time_ms INTEGER NOT NULL,
  der BLOB NOT NULL
) STRICT;

CREATE TABLE token_counter (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  last_serial INTEGER CHECK (last_serial >= 0),
  newest_serial INTEGER,
  newest_time_ms INTEGER,
  CHECK ((newest_serial IS NULL) = (newest_time_ms IS NULL))
) STRICT;
INSERT INTO token_counter (one, last_serial, newest_serial, newest_time_ms)
SELECT 1, t.serial, t.serial,
       CASE WHEN t.epoch IS NULL THEN NULL
            WHEN t.epoch BETWEEN 0 AND 9223372036854775 THEN t.epoch * 1000
            ELSE -1 END
FROM (SELECT 1) LEFT JOIN tokens AS t ON t.serial = (SELECT max(serial) FROM tokens);
)sql";

// Schema version 3: the log. Every record carries its leaf index in the
// store's Merkle tree (a proposal also the leaf of its execution); log_state
// holds the tree's size, log_hashes every complete subtree's hash (level,
// index: the subtree of leaves [index << level, (index + 1) << level)), and
// log_checkpoints the signed checkpoints kept. The records of an older store
// become leaves in one documented order: tokens of both kinds by serial, then
// seals, proposals and approvals in the order added, executed proposals, and
// the ledger by sequence; their hashes are added by the program when it next
// opens the store for writing (SQL cannot hash them).
constexpr const char* kVersion3 = R"sql(
ALTER TABLE tokens ADD COLUMN leaf INTEGER CHECK (leaf >= 0);
ALTER TABLE standard_tokens ADD COLUMN leaf INTEGER CHECK (leaf >= 0);
ALTER TABLE seals ADD COLUMN leaf INTEGER CHECK (leaf >= 0);
ALTER TABLE proposals ADD COLUMN leaf INTEGER CHECK (leaf >= 0);
ALTER TABLE proposals ADD COLUMN executed_leaf INTEGER CHECK (executed_leaf >= 0);
ALTER TABLE approvals ADD COLUMN leaf INTEGER CHECK (leaf >= 0);
ALTER TABLE ledger ADD COLUMN leaf INTEGER CHECK (leaf >= 0);
CREATE UNIQUE INDEX tokens_by_leaf ON tokens (leaf);
CREATE UNIQUE INDEX standard_tokens_by_leaf ON standard_tokens (leaf);
CREATE UNIQUE INDEX seals_by_leaf ON seals (leaf);
CREATE UNIQUE INDEX proposals_by_leaf ON proposals (leaf);
CREATE UNIQUE INDEX proposals_by_executed_leaf ON proposals (executed_leaf);
CREATE UNIQUE INDEX approvals_by_leaf ON approvals (leaf);
CREATE UNIQUE INDEX ledger_by_leaf ON ledger (leaf);

CREATE TABLE log_state (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  size INTEGER NOT NULL CHECK (size >= 0)
) STRICT;
CREATE TABLE log_hashes (
  level INTEGER NOT NULL CHECK (level BETWEEN 0 AND 63),
  idx INTEGER NOT NULL CHECK (idx >= 0),
  hash BLOB NOT NULL CHECK (length(hash) = 32),
  PRIMARY KEY (level, idx)
) STRICT, WITHOUT ROWID;
CREATE TABLE log_checkpoints (
  size INTEGER PRIMARY KEY CHECK (size >= 0),
  note TEXT NOT NULL
) STRICT;

CREATE TEMP TABLE log_upgrade (n INTEGER PRIMARY KEY, kind INTEGER NOT NULL, num INTEGER NOT NULL);
INSERT INTO log_upgrade (kind, num)
  SELECT kind, serial FROM (SELECT 0 AS kind, serial FROM tokens UNION ALL SELECT 1, serial FROM standard_tokens)
  ORDER BY serial;
INSERT INTO log_upgrade (kind, num) SELECT 2, rowid FROM seals ORDER BY rowid;
INSERT INTO log_upgrade (kind, num) SELECT 3, rowid FROM proposals ORDER BY rowid;
INSERT INTO log_upgrade (kind, num) SELECT 4, rowid FROM approvals ORDER BY rowid;
INSERT INTO log_upgrade (kind, num) SELECT 5, rowid FROM proposals WHERE executed = 1 ORDER BY rowid;
INSERT INTO log_upgrade (kind, num) SELECT 6, sequence FROM ledger ORDER BY sequence;
CREATE INDEX temp.log_upgrade_by_row ON log_upgrade (kind, num);
UPDATE tokens SET leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 0 AND num = tokens.serial);
UPDATE standard_tokens SET leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 1 AND num = standard_tokens.serial);
UPDATE seals SET leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 2 AND num = seals.rowid);
UPDATE proposals SET leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 3 AND num = proposals.rowid),
  executed_leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 5 AND num = proposals.rowid);
UPDATE approvals SET leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 4 AND num = approvals.rowid);
UPDATE ledger SET leaf = (SELECT n - 1 FROM log_upgrade WHERE kind = 6 AND num = ledger.sequence);
INSERT INTO log_state (one, size) SELECT 1, count(*) FROM log_upgrade;
DROP TABLE temp.log_upgrade;
)sql";

constexpr SchemaStep kSteps[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
};

// Version 2 for a read-only store of version 1 (see read_as_current): the
// same tables, temporary. Steps after the first only add tables, so that a
// store they have not reached can still be read this way.
constexpr const char* kVersion2Temporary = R"sql(
CREATE TEMP TABLE standard_tokens (
  serial INTEGER PRIMARY KEY,
  gen_time_ms INTEGER NOT NULL,
  der BLOB NOT NULL
);
CREATE TEMP TABLE token_counter (
  one INTEGER PRIMARY KEY,
  last_serial INTEGER,
  newest_serial INTEGER,
  newest_time_ms INTEGER
);
INSERT INTO token_counter (one, last_serial, newest_serial, newest_time_ms)
SELECT 1, t.serial, t.serial,
       CASE WHEN t.epoch IS NULL THEN NULL
            WHEN t.epoch BETWEEN 0 AND 9223372036854775 THEN t.epoch * 1000
            ELSE -1 END
FROM (SELECT 1) LEFT JOIN main.tokens AS t ON t.serial = (SELECT max(serial) FROM main.tokens);
)sql";

constexpr SchemaStep kTemporarySteps[] = {
    {2, kVersion2Temporary},
};
static_assert(reach_this_version(kSteps));

}  // namespace

std::expected<Found, std::string> inspect(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT (SELECT count(*) FROM sqlite_schema), (SELECT application_id FROM pragma_application_id),"
      " (SELECT user_version FROM pragma_user_version)",
      false);
  if (!statement) return std::unexpected(statement.error());
  if (statement->step() != SQLITE_ROW) return std::unexpected(connection.error());
  const std::int64_t objects = statement->integer(0);
  const std::int64_t application_id = statement->integer(1);
  const std::int64_t version = statement->integer(2);
  if (application_id == kApplicationId) return Found{true, version};
  // A database nobody has used yet becomes a store.
  if (objects == 0 && application_id == 0 && version == 0) return Found{true, 0};
  return Found{false, version};
}

std::expected<void, std::string> refusal(const Found& found) {
  if (!found.ours) return std::unexpected("an SQLite database of another program, not an evidence store");
  // Version 0 is a new store, made on first use.
  if (auto refused = version_refusal(found.version, 0)) return std::unexpected(*refused);
  return {};
}

std::expected<void, std::string> bring_up_to_date(Connection& connection) {
  const auto found = inspect(connection);
  if (!found) return std::unexpected(found.error());
  if (auto refused = refusal(*found); !refused) return refused;
  if (found->version == kSchemaVersion) return {};
  for (const SchemaStep& step : kSteps) {
    if (step.version <= found->version) continue;
    if (auto done = connection.exec(step.sql); !done) return done;
  }
  const std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                            "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  return connection.exec(stamp.c_str());
}

std::expected<void, std::string> read_as_current(Connection& connection, std::int64_t version) {
  for (const SchemaStep& step : kTemporarySteps) {
    if (step.version <= version) continue;
    if (auto done = connection.exec(step.sql); !done) return done;
  }
  return {};
}

const char* schema_step(std::int64_t version) {
  for (const SchemaStep& step : kSteps) {
    if (step.version == version) return step.sql;
  }
  return nullptr;
}

}  // namespace store::sqlite
