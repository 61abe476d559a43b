// What the commands do to the engines and, when a store is open, to the
// store. With a store each action runs as load, act, keep: in one transaction
// it loads the state the engine needs (the next serial, the ledger's tip, one
// proposal and its approvals), lets the engine act exactly as it does in
// memory, writes what the engine produced and commits durably. Only then does
// the caller print. Without a store the engines act on this run's memory.
//
// Errors: the engines' own ("Proposal not found: P1"), and the store's, which
// name its location ("store '/x.db' is busy").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/run_context.h"
#include "attest/timestamps.h"
#include "orsellan/audit_ledger.h"
#include "orsellan/board_approvals.h"
#include "orsellan/evidence_bundle.h"
#include "records/records.h"

namespace tessaline {

// Each record carries the key ids of the engines that made it and, with a
// signing key, its attestation (made before the record is kept).
// The serial after the store's last one (the first serial on an empty store);
// a last serial beyond what a store holds (2^63 - 1) means it was damaged.
orsellan::Result<std::uint64_t> next_serial_after(std::optional<std::uint64_t> last);

orsellan::Result<SealRecord> make_seal(RunContext& context, const orsellan::HexDigest& digest);
orsellan::Result<TokenRecord> make_token(RunContext& context, const orsellan::HexDigest& digest);
orsellan::Result<BundleRecord> make_bundle(RunContext& context, const orsellan::HexDigest& digest);

// Standard time-stamp tokens, made as the run's authority (which must be
// given). The serial is the store's next one, from the sequence the
// described tokens take too, when a store is open; else 127 random bits. The
// time is the clock's, to the millisecond. With a store the token is kept
// whole before this returns, and a refused request spends no serial.
//
// answer_query answers a request as read (attest::read_time_stamp_query of
// what 'openssl ts -query' writes, say): the answer holds the reply, and the
// failure when the request was refused.
orsellan::Result<attest::TimeStampAnswer> answer_query(RunContext& context, const attest::ReadQuery& query);
// A server that signs a batch's tokens on several threads takes their
// serials and time first, in a write transaction it holds: `count`
// consecutive serials from the store's next one, all at the clock's time now
// (refused when the clock reads earlier than the newest token kept). Each
// granted token is then kept in serial order with keep_standard_token; a
// serial whose token was not granted is left unused.
struct StandardIssue {
  std::uint64_t serial = 0;
  std::uint64_t gen_time_ms = 0;
};
orsellan::Result<std::vector<StandardIssue>> take_standard_issues(const RunContext& context,
                                                                  store::Transaction& transaction, std::size_t count);
orsellan::Result<void> keep_standard_token(store::Transaction& transaction, const StandardIssue& issue,
                                           const std::string& token);
// The same in a write transaction the caller holds and commits (a server's
// batch of requests): a granted token is kept in it, with the store's next
// serial; an error leaves the transaction to be rolled back.
orsellan::Result<attest::TimeStampAnswer> answer_query_in(const RunContext& context, store::Transaction& transaction,
                                                          const attest::ReadQuery& query);
// A request for the document whose SHA-256 is `digest` (a fresh nonce, the
// certificates asked for), and that request answered as above.
orsellan::Result<attest::TimeStampQuery> document_query(const orsellan::HexDigest& digest);
// The 32 bytes of a digest's 64 hexadecimal digits, as a standard token's imprint holds them.
std::string digest_bytes(const orsellan::HexDigest& digest);
orsellan::Result<attest::TimeStampAnswer> stamp_document(RunContext& context, const orsellan::HexDigest& digest);

// A stored proposal is never replaced: "Proposal already exists: <id>".
orsellan::Result<orsellan::Proposal> make_proposal(RunContext& context, std::string_view id, std::string_view title,
                                                   std::uint64_t amount, std::string_view destination);
// True when this approval executed the proposal.
orsellan::Result<bool> approve_proposal(RunContext& context, std::string_view id, std::string_view officer);

struct ProposalStatus {
  orsellan::Proposal proposal;
  std::vector<std::uint64_t> approved_at;  // one time per approval, in order
};
// "Proposal not found: <id>" when neither the store nor this run has it.
orsellan::Result<ProposalStatus> proposal_status(RunContext& context, std::string_view id);

orsellan::Result<orsellan::AuditEntry> append_transfer(RunContext& context, std::string_view account,
                                                       std::uint64_t amount);
// The newest ledger hash: the stored tip's, or this run's.
orsellan::Result<std::string> audit_root(RunContext& context);

struct ChainCheck {
  std::uint64_t entries = 0;
  std::string root;                        // the last intact entry's hash
  std::optional<std::uint64_t> broken_at;  // the sequence of the first broken entry
  std::string fault;                       // what differs there
};
// Walks the whole ledger, one entry at a time, with a progress line on a
// terminal for a long one unless `quiet`.
orsellan::Result<ChainCheck> check_audit_chain(RunContext& context, bool quiet = false);

// Checks ledger rows one at a time as a chain from the genesis hash.
class ChainWalk {
 public:
  // False once a broken entry was found: the walk stops there.
  bool visit(const store::LedgerRow& row);
  ChainCheck result() && { return std::move(check_); }

 private:
  ChainCheck check_{0, orsellan::kGenesisHash, std::nullopt, ""};
  std::string previous_ = orsellan::kGenesisHash;
};

// Whether a stored seal or token bears the engines' signature: nothing, or
// "the stored seal <id> fails its signature check" (token <serial>).
std::optional<std::string> stored_seal_fault(const orsellan::DigitalNotary& notary, const store::SealRow& row);
std::optional<std::string> stored_token_fault(const orsellan::TimestampAuthority& tsa, const store::TokenRow& row);
// Whether a stored standard token is one token, signed by the certificate it
// carries, stating its row's serial and time: nothing, or "the stored
// standard token <serial> " and what is wrong.
std::optional<std::string> stored_standard_token_fault(const store::StandardTokenRow& row);
// Whether a stored proposal and its approvals are as the board made them:
// nothing, or "the approval of <officer> on proposal <id> does not match its
// digest", or "proposal <id> was edited: <what is wrong>".
std::optional<std::string> stored_proposal_fault(const orsellan::BoardApprovals& board,
                                                 const store::ProposalRow& row,
                                                 const std::vector<store::ApprovalRow>& approvals);

// Whether the store issued this record, with identical fields: nothing when
// it did, or what is wrong. Without a store, nothing.
orsellan::Result<std::optional<std::string>> issuance_fault(RunContext& context, const Record& record);
// The same for a standard token that checked: the store keeps it whole, byte
// for byte, under its serial.
orsellan::Result<std::optional<std::string>> standard_issuance_fault(RunContext& context,
                                                                     const attest::VerifiedTimeStamp& token);

}  // namespace tessaline
