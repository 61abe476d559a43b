// The seam between the store's rules (store_impl.cpp) and a database that
// keeps its rows: a Backend runs the store's statements on its one
// connection and maps its database's errors to finished Failures. It decides
// nothing the store promises (which key may be taken, what follows the ledger's
// tip, what a refusal says): the rules do, once for every backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "store/store.h"

namespace store {

// The statements every backend runs, with their parameters and the columns
// of the rows they give. A write gives the number of rows it wrote: 0, not an
// error, when the row's key is stored already or the row it refers to is not.
enum class Query : std::size_t {
  Issued,           // () -> one row: last_serial, newest_serial, newest_time_ms (null before the first token)
  SetLastSerial,    // (last_serial)
  SetNewest,        // (newest_serial, newest_time_ms)
  SerialStored,     // (serial) -> a row when a token of either kind has the serial
  AddToken,         // (serial, epoch, payload_hash, authority, signature, leaf)
  Token,            // (serial) -> token columns
  AddStandardToken,  // (serial, gen_time_ms, der, leaf)
  StandardToken,    // (serial) -> standard token columns
  AddSeal,          // (seal_id, document_hash, signature_hex, signer_identity, signed_at, leaf)
  SealBySignature,  // (signature_hex) -> seal columns
  Seals,            // (seal_id) -> seal columns, in the order added
  Proposal,         // (id) -> proposal columns
  Approvals,        // (proposal_id) -> approval columns, in the order added
  AddProposal,      // (id, title, destination, amount, required_approvals, total_signers, executed, leaf,
                    // executed_leaf or null)
  AddApproval,      // (proposal_id, officer, approval_digest, approved_at, leaf)
  SetExecuted,      // (id, executed_leaf): writes only a proposal not executed yet
  ProposalStored,   // (id) -> a row when the proposal is stored
  LedgerTip,        // () -> ledger columns of the largest sequence
  AppendLedger,     // (sequence, event, account, amount, timestamp, previous_hash, hash, leaf); a taken
                    // sequence is an error
  LogSize,          // () -> one row: the log's size (leaves given to records)
  SetLogSize,       // (size)
  LogHash,          // (level, index) -> one row: the hash, when stored
  AddLogHash,       // (level, index, hash)
  HashedSize,       // () -> one row: the number of leaf hashes stored (the largest index + 1)
  TokenLeaf,        // (serial) -> leaf of the token of either kind with the serial
  SealLeaf,         // (signature_hex) -> leaf of the seal
  KeepCheckpoint,   // (size, note); a size kept already gets the new note
  NewestCheckpoint, // () -> size, note of the largest size
  CheckpointAt,     // (size) -> size, note
  Count,
};

// Every row of a table, for the each_ functions: tokens by serial, seals and
// proposals in the order added, the ledger by sequence; tokens of both kinds
// by serial.
enum class Walk : std::size_t {
  Tokens, Seals, Proposals, Ledger, StandardTokens, IssuedTokens,
  // Every record that is a leaf, by leaf, rows without one first (see logged
  // below); the stored leaf hashes by index.
  Logged, LeafHashes,
  Count
};

// Columns of the rows above, in order:
//   token:    serial, epoch, payload_hash, authority, signature
//   standard token: serial, gen_time_ms, der
//   issued token: kind (0 described, 1 standard), serial, epoch, payload_hash,
//             authority, signature, gen_time_ms, der (the other kind's null)
//   seal:     seal_id, document_hash, signature_hex, signer_identity, signed_at
//   proposal: id, title, destination, amount, required_approvals, total_signers, executed
//   approval: officer, approval_digest, approved_at
//   ledger:   sequence, event, account, amount, timestamp, previous_hash, hash
//   logged:   leaf (null for a row without one), kind (0 token, 1 standard token, 2 seal,
//             3 proposal, 4 approval, 5 execution, 6 ledger entry), then 31 columns, each kind's
//             own at its place and the others null: token at 2, standard token at 7, seal at 10,
//             proposal (without executed) at 15, approval (proposal_id, officer,
//             approval_digest, approved_at) at 21, execution (proposal id) at 25, ledger at 26
//             (logged_walk.h makes this statement for both backends)
//   leaf hash: index, hash (bytes)
//   checkpoint: size, note
//   LogHash gives the hash as bytes
//
// Unsigned values travel as the signed 64-bit integer with the same bits: an
// exact round trip, and SQL never compares them, so their order does not
// matter. Serials and sequences are below 2^63, so they read the same either
// way and the database orders them numerically. Text and bytes are only
// viewed: they must stay alive for the call.
struct Bytes {
  std::string_view data;
};
using Value = std::variant<std::int64_t, std::string_view, bool, Bytes>;

// One row while a statement is on it; valid only during the visit.
class Row {
 public:
  virtual bool is_null(int column) const = 0;
  virtual std::int64_t integer(int column) const = 0;
  virtual std::string text(int column) const = 0;
  virtual std::string bytes(int column) const = 0;
  virtual bool flag(int column) const = 0;

 protected:
  ~Row() = default;
};

// Called for each row until it returns false.
using Visit = std::function<bool(const Row&)>;

// One per Store, owning its connection. Used by one transaction at a time
// (the rules see to it) and from one thread at a time. Every failure is
// finished ("store '<location>': <reason>", see in_store); a server that went
// away is Failure::Kind::Unavailable.
class Backend {
 public:
  virtual ~Backend() = default;

  // As Store::location().
  virtual const std::string& location() const = 0;

  // Starts a transaction: BEGIN and what the mode needs first (a Write's
  // lock, a Read's snapshot), connecting again first when the connection was
  // lost. When it fails no transaction is left open.
  virtual Result<void> begin(bool writable) = 0;
  // Whether the database rolled the open transaction back by itself after a
  // failed statement, so that nothing more may run in it.
  virtual bool rolled_back() const = 0;
  // The rows a writing statement wrote (see Query).
  virtual Result<std::int64_t> write(Query query, std::initializer_list<Value> values) = 0;
  // Visits the rows of a reading statement.
  virtual Result<void> read(Query query, std::initializer_list<Value> values, const Visit& visit) = 0;
  // Visits a table's rows with a statement of its own, in constant memory,
  // so that visit may run the other statements meanwhile.
  virtual Result<void> walk(Walk walk, const Visit& visit) = 0;
  // Ends the transaction, its changes durable.
  virtual Result<void> commit() = 0;
  // Ends the transaction without keeping anything; nothing is reported.
  virtual void roll_back() = 0;

  // Whether the store holds the log: false only for a store of an older
  // version that could not be upgraded because it was opened read-only.
  virtual bool keeps_log() const { return true; }
  // Whether opening the store upgraded it to hold the log, so that the
  // records it kept before have leaves but no hashes yet.
  virtual bool log_hashes_pending() const { return false; }
};

// "store '<location>': <reason>", or "store '<location>' is busy" for
// Failure::Kind::Busy.
inline Failure in_store(std::string_view location, std::string_view reason,
                        Failure::Kind kind = Failure::Kind::Other) {
  if (kind == Failure::Kind::Busy) return Failure{"store '" + std::string(location) + "' is busy", kind};
  return Failure{"store '" + std::string(location) + "': " + std::string(reason), kind};
}

// Why opening a store that is not there yet, without OpenOptions::create,
// fails.
inline constexpr std::string_view kNoStoreYet = "no store here yet (a command that keeps records makes one)";

}  // namespace store
