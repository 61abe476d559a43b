// The evidence store: state that outlives a run (timestamp tokens, document
// seals, board proposals with their approvals, and the hash-chained audit
// ledger), kept as rows in transactions. It knows nothing of consoles, JSON
// or the engines; callers load what an engine needs, let it act, write what it
// produced and commit.
//
// Every call returns a value or a Failure with a finished message naming the
// store's location ("store '/x/y.db' is busy", "store '/x/y.db': file is not
// a database"). A server's location is shown as its user, host, port and
// database only, never with a password. Nothing here throws but
// std::bad_alloc and what a visitor given to an each_ function throws.
//
// Unsigned 64-bit values (epochs, amounts, times, counts) round-trip exactly
// over their whole range. Token serials and ledger sequences are ordered
// numerically and must stay below 2^63: a larger one is refused.
//
// Tokens of both kinds (the described ones, TokenRow, and standard time-stamp
// tokens, StandardTokenRow) share one sequence of serials, kept in a counter
// of its own beside the rows: a serial is issued once, even when its row is
// deleted behind the program's back. Beside the counter the store keeps the
// time of the newest token, so that a caller can refuse to issue one dated
// before it.
//
// Threads: a Store and its transaction share one connection and take no lock
// of their own, so they are used by one thread at a time. They may move to
// another thread between calls when the hand-over itself synchronises (a
// mutex, a queue, a thread's start or join). Separate Stores, of one location
// or several, may be used on different threads at once: they share nothing
// but the database, whose locks order them as they order processes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace store {

struct Failure {
  enum class Kind {
    Other,
    // Another writer held the store for longer than the busy timeout.
    Busy,
    // The server could not be reached or went away; a later begin() tries
    // to connect again.
    Unavailable,
    // The transaction lost a serialisation conflict with another one and
    // was rolled back: running it again from its start may succeed.
    Conflict,
  };
  std::string message;
  Kind kind = Kind::Other;
};

template <class T>
using Result = std::expected<T, Failure>;

struct TokenRow {
  std::uint64_t serial = 0;
  std::uint64_t epoch = 0;
  std::string payload_hash, authority, signature;
  bool operator==(const TokenRow&) const = default;
};

// A standard (RFC 3161) time-stamp token kept whole: der is the
// TimeStampToken's DER encoding, any bytes, kept exactly; gen_time_ms is its
// time in milliseconds since 1970.
struct StandardTokenRow {
  std::uint64_t serial = 0;
  std::uint64_t gen_time_ms = 0;
  std::string der;
  bool operator==(const StandardTokenRow&) const = default;
};

// A described token's time in milliseconds as the store counts it: its epoch
// * 1000, and an epoch beyond (2^63 - 1) / 1000 the latest time there is,
// 2^64 - 1 ms.
constexpr std::uint64_t token_time_ms(std::uint64_t epoch) {
  constexpr std::uint64_t kLargestEpoch = 9223372036854775807u / 1000;
  return epoch <= kLargestEpoch ? epoch * 1000 : ~std::uint64_t{0};
}

// The kept token with the latest time, of either kind (a described token's
// is token_time_ms of its epoch). Of two tokens with the same time, the later
// added one.
struct NewestToken {
  std::uint64_t serial = 0;
  std::uint64_t time_ms = 0;
  bool operator==(const NewestToken&) const = default;
};

struct SealRow {
  std::string seal_id, document_hash, signature_hex, signer_identity;
  std::uint64_t signed_at = 0;
  bool operator==(const SealRow&) const = default;
};

struct ProposalRow {
  std::string id, title, destination;
  std::uint64_t amount = 0, required_approvals = 0, total_signers = 0;
  bool executed = false;
  bool operator==(const ProposalRow&) const = default;
};

struct ApprovalRow {
  std::string officer, approval_digest;
  std::uint64_t approved_at = 0;
  bool operator==(const ApprovalRow&) const = default;
};

struct LedgerRow {
  std::uint64_t sequence = 0;
  std::string event;
  std::string account;
  std::uint64_t amount = 0, timestamp = 0;
  std::string previous_hash, hash;
  bool operator==(const LedgerRow&) const = default;
};

// A record as the log holds it (store/log_leaf.h gives each one's leaf). A
// ProposalRow here is the proposal as proposed: whether it was executed is a
// record of its own.
struct LoggedApproval {
  std::string proposal_id;
  ApprovalRow approval;
  bool operator==(const LoggedApproval&) const = default;
};
struct LoggedExecution {
  std::string proposal_id;
  bool operator==(const LoggedExecution&) const = default;
};
using LoggedRecord =
    std::variant<TokenRow, StandardTokenRow, SealRow, ProposalRow, LoggedApproval, LoggedExecution, LedgerRow>;

// SHA-256, the log's hashes.
using LogHash = std::array<std::uint8_t, 32>;

// A signed checkpoint the store keeps: the note's text whole, and the tree
// size it states.
struct KeptCheckpoint {
  std::uint64_t size = 0;
  std::string note;
  bool operator==(const KeptCheckpoint&) const = default;
};

// What check_log() found: the tree's size and root as its hashes give them,
// and the first leaf at which the rows and the tree disagree.
struct LogCheck {
  struct Broken {
    std::uint64_t leaf = 0;
    std::string what;
  };
  std::uint64_t size = 0;
  LogHash root{};
  std::optional<Broken> broken;
};

// One transaction, owned by whoever began it; it must be destroyed before
// its Store. Destroyed without commit() it is rolled back. A failed call
// changes nothing and leaves the transaction usable, except when the store
// itself failed (disk full, an I/O error, a conflict or other failed
// statement on a server, a lost connection): then every later call fails and
// the transaction is rolled back. Write calls fail in a Read transaction.
class Transaction {
 public:
  virtual ~Transaction();

  // The last serial issued, of either kind of token, whether or not its row
  // is still there; none before the first token. Constant time.
  virtual Result<std::optional<std::uint64_t>> last_serial() = 0;
  // The token with the latest time ever added (see NewestToken); none before
  // the first. Constant time.
  virtual Result<std::optional<NewestToken>> newest_token() = 0;
  // Adds a token and makes its serial the last issued. Errors: a serial
  // stored already, of either kind ("token serial <n> is already stored"),
  // or not above the last issued ("token serial <n> is not above the last
  // serial issued (<m>)"): a token is never replaced nor its serial reused.
  // Times are not compared here: refusing a token dated before newest_token()
  // is the caller's, at the resolution of the token's kind. A store whose
  // counter row was deleted fails these calls ("its token counter is
  // missing; the store was damaged").
  virtual Result<void> add_token(const TokenRow& token) = 0;
  virtual Result<std::optional<TokenRow>> token(std::uint64_t serial) = 0;
  // The same for standard tokens, on the same counter.
  virtual Result<void> add_standard_token(const StandardTokenRow& token) = 0;
  virtual Result<std::optional<StandardTokenRow>> standard_token(std::uint64_t serial) = 0;
  // For copying a store whole: raises the last serial issued and the newest
  // token to another store's, after its rows were added. Errors: a last
  // serial below this store's, or a newest token older than this store's.
  virtual Result<void> raise_issued(std::optional<std::uint64_t> last_serial, std::optional<NewestToken> newest) = 0;

  // Adding a seal identical in every field to a stored one keeps one copy.
  // signature_hex is unique: another seal with the same signature is an
  // error. Seal ids need not be unique (two documents may share the 8+8 hex
  // characters): seals() returns every seal with the id, in the order added.
  virtual Result<void> add_seal(const SealRow& seal) = 0;
  virtual Result<std::vector<SealRow>> seals(std::string_view seal_id) = 0;

  // Index lookup; none when no proposal has the id.
  virtual Result<std::optional<ProposalRow>> proposal(std::string_view id) = 0;
  // In the order added; empty for an unknown proposal.
  virtual Result<std::vector<ApprovalRow>> approvals(std::string_view proposal_id) = 0;
  // An id already stored is an error: a proposal is never replaced.
  virtual Result<void> add_proposal(const ProposalRow& proposal) = 0;
  // Errors: no proposal with the id; the officer already approved it.
  virtual Result<void> add_approval(std::string_view proposal_id, const ApprovalRow& approval) = 0;
  // Error: no proposal with the id. Marking an executed proposal again is
  // not an error.
  virtual Result<void> set_executed(std::string_view proposal_id) = 0;

  // The entry with the largest sequence; none on an empty ledger. Index lookup.
  virtual Result<std::optional<LedgerRow>> ledger_tip() = 0;
  // The entry must extend the chain: its sequence is the tip's plus one (1 on
  // an empty ledger) and its previous_hash is the tip's hash (any value for
  // the first entry); anything else is an error and nothing is written.
  virtual Result<void> append_ledger(const LedgerRow& entry) = 0;
  // Visits the entries in sequence order one at a time (constant memory) and
  // stops early when visit returns false. visit may call this transaction's
  // other functions.
  virtual Result<void> each_ledger_entry(const std::function<bool(const LedgerRow&)>& visit) = 0;
  // Entries are numbered from 1 without gaps, so this is the tip's sequence
  // (0 on an empty ledger): constant time.
  virtual Result<std::uint64_t> ledger_count() = 0;

  // Every token by serial, every seal and every proposal in the order added,
  // visited as each_ledger_entry visits the ledger. For copying a store whole.
  virtual Result<void> each_token(const std::function<bool(const TokenRow&)>& visit) = 0;
  virtual Result<void> each_standard_token(const std::function<bool(const StandardTokenRow&)>& visit) = 0;
  // Tokens of both kinds in one walk by serial, each as the one of the two
  // it is: the order in which a copy may add them.
  using AnyToken = std::variant<TokenRow, StandardTokenRow>;
  virtual Result<void> each_issued_token(const std::function<bool(const AnyToken&)>& visit) = 0;
  virtual Result<void> each_seal(const std::function<bool(const SealRow&)>& visit) = 0;
  virtual Result<void> each_proposal(const std::function<bool(const ProposalRow&)>& visit) = 0;

  // The log: an append-only Merkle tree (RFC 9162) with one leaf per record.
  // Every call above that keeps a record (a token of either kind, a seal
  // not stored yet, a proposal, an approval, a ledger entry) and
  // set_executed, the first time, appends the record's leaf in the same
  // transaction, and the row keeps its leaf's index. The store keeps the
  // hash of every complete subtree, so that a root or a proof reads O(log n)
  // of them. On a store that cannot hold the log (an older version opened
  // read-only) these calls fail.
  //
  // The number of leaves.
  virtual Result<std::uint64_t> log_size() = 0;
  // The hash of the complete subtree at (level, index), covering leaves
  // [index << level, (index + 1) << level): an error when it is not stored.
  virtual Result<LogHash> log_hash(unsigned level, std::uint64_t index) = 0;
  // The leaf of the token (of either kind) with the serial, or of the seal
  // with the signature; none when no such record is stored.
  virtual Result<std::optional<std::uint64_t>> token_leaf(std::uint64_t serial) = 0;
  virtual Result<std::optional<std::uint64_t>> seal_leaf(std::string_view signature_hex) = 0;
  // Every record in leaf order, as each_ledger_entry visits the ledger;
  // first any row that has no leaf (added behind the program's back), with
  // none for its leaf.
  virtual Result<void> each_logged(
      const std::function<bool(std::optional<std::uint64_t> leaf, const LoggedRecord&)>& visit) = 0;
  // Rebuilds the tree from the rows and compares: each row's leaf hash with
  // the stored one, every stored subtree hash with the one its leaves make,
  // every leaf held by exactly one row, tokens in the order of their
  // serials. A fault of the store is a Failure; a disagreement is reported
  // in LogCheck::broken, at the smallest leaf it touches (a subtree that
  // differs only because a leaf hash under it is wrong, at that leaf). Its
  // memory does not grow with the size the log claims.
  virtual Result<LogCheck> check_log() = 0;
  // Keeps a signed checkpoint; one of a size kept already is replaced (a
  // new key's signature of the same tree).
  virtual Result<void> keep_checkpoint(const KeptCheckpoint& checkpoint) = 0;
  // The kept checkpoint of the largest size, or of the size given.
  virtual Result<std::optional<KeptCheckpoint>> newest_checkpoint() = 0;
  virtual Result<std::optional<KeptCheckpoint>> checkpoint_at(std::uint64_t size) = 0;

  // Makes every change durable before it returns (it survives a crash or a
  // power loss from then on). After a successful commit every other call
  // fails; committing a Read transaction just ends it. A server that went
  // away during the commit leaves it unknown whether the changes were kept:
  // the failure is Unavailable either way.
  virtual Result<void> commit() = 0;
};

// A store opened at one location, owned by the caller of open(). Destroying
// it closes its file or its connection to the server.
class Store {
 public:
  virtual ~Store();

  enum class Mode { Read, Write };

  // Write takes the store's write lock at once, waiting up to the busy
  // timeout while another writer (here, in another process or on another
  // machine) holds it, then fails with "store '<location>' is busy", nothing
  // changed. Read is a snapshot taken now: it never waits for writers nor
  // makes them wait. On a server whose connection was lost, begin() connects
  // again first.
  // One transaction at a time per Store: begin() while another is neither
  // committed nor destroyed is an error. The Store must outlive its
  // transactions.
  virtual Result<std::unique_ptr<Transaction>> begin(Mode mode) = 0;

  // The location as given to open(), fit to be printed: a server's without
  // its password or other settings.
  virtual const std::string& location() const = 0;

  // Whether the store holds the log (see Transaction): false only for a
  // store of an older version opened read-only, which could not be upgraded.
  virtual bool keeps_log() const = 0;
};

struct OpenOptions {
  // How long begin(Mode::Write) waits for another writer.
  std::chrono::milliseconds busy_timeout{10000};
  // Whether a store that does not exist yet is made; when not, opening one
  // is an error ("no store here yet").
  bool create = true;
};

// Opens the store at a location, creating it on first use.
//
// A location starting with "postgresql://" or "postgres://" is a PostgreSQL
// connection URI, with libpq's parameters (sslmode, sslrootcert,
// connect_timeout, ...) and its sources of passwords (the URI, PGPASSWORD, a
// password file). The PostgreSQL client library is loaded only then. The
// database's store tables are created on first use by a user allowed to;
// a database holding tables of the store's names without its version row, or
// a store made by a newer version of this program, is refused. Unreachable
// servers, refused logins and TLS failures are Unavailable, with libpq's
// reason.
//
// Refused before anything is opened, and printed only as their scheme or
// "…": a location holding a control character, a libpq connection string
// ("host=h password=p"), and one that may carry credentials yet is no
// server's URI (a mistyped scheme, user:password@host without one).
//
// Every other location is an SQLite file path (":memory:" is a private store
// that ends with the Store object). Its folder must exist; a new file is
// readable and writable by its owner only (POSIX). An existing empty file is
// a new store; a store made by an older version of this program is upgraded
// in one transaction. Refused, with the file left byte for byte as it was: a
// folder, a file that cannot be read, a file that is not an SQLite database,
// the database of another program, and a store made by a newer version of
// this program. A read-only file opens for reading, without leaving any file
// beside it; writing it is an error. The write-ahead log's file is kept
// beside the store between runs (not made anew by each); closing copies its
// contents back into the file.
Result<std::unique_ptr<Store>> open(std::string_view location, const OpenOptions& options = {});

// Whether a location names a PostgreSQL server rather than an SQLite file.
bool is_server_location(std::string_view location);

// A location as it may be printed: a server's as
// postgresql://user@host:port/database with only the parts it names, never a
// password; one that may carry credentials but is no server's URI as its
// scheme or "…"; a file path as it is.
std::string printable_location(std::string_view location);

// Whether a server location names a server off this machine without
// sslmode=verify-full, so that its certificate would not be checked.
bool certificate_unchecked(std::string_view location);

// Text that may quote what a user typed (a usage error), with everything of
// each server location in it after its scheme cut ("postgresql:…"): a
// location given where no location was expected may carry a password.
std::string without_server_locations(std::string_view text);

// A message that may quote, between single quotes, a path or location the
// user gave, with each quoted text that may carry a server's credentials
// shown only as its scheme ("postgresql:…") or as "…": a URI other than as
// printable_location prints it, a server's scheme mistyped ("postgresql
// ://"), user:password@host without its scheme, a libpq connection string.
std::string without_quoted_credentials(std::string_view text);

}  // namespace store
