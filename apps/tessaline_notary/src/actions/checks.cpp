// The checks of actions.h that read the store: the ledger walk and whether a
// record was issued by the store.
#include "actions/actions.h"

#include "actions/store_rows.h"
#include "attest/kept_time_stamps.h"
#include "platform/progress.h"

namespace tessaline {
namespace {

using orsellan::Result;

// An error means the store could not be read; otherwise an empty optional means issued, and a text
// says what is wrong. The issuance checks below use the same three outcomes.
Result<std::optional<std::string>> seal_issuance_fault(const orsellan::DigitalNotary& notary,
                                                       store::Transaction& t, const orsellan::Seal& seal) {
  const auto rows = t.seals(seal.seal_id);
  if (!rows) return orsellan::fail(rows.error().message);
  for (const store::SealRow& row : *rows) {
    // One id may have several rows, so each is tried until one equals the seal. A row's signature
    // is checked before the comparison, so a damaged row is reported as such and not as a seal
    // that was never issued.
    if (auto fault = stored_seal_fault(notary, row)) return fault;
    if (row == seal_row(seal)) return std::optional<std::string>();
  }
  return std::optional<std::string>("not issued by this store");
}

Result<std::optional<std::string>> token_issuance_fault(const orsellan::TimestampAuthority& tsa,
                                                        store::Transaction& t, const orsellan::TimestampToken& token) {
  const auto row = t.token(token.serial);
  if (!row) return orsellan::fail(row.error().message);
  if (!*row) return std::optional<std::string>("not issued by this store");
  // The signature comes first here too: an altered row would also differ from the token, and the
  // answer would then blame the token instead of the row.
  if (auto fault = stored_token_fault(tsa, **row)) return fault;
  if (**row != token_row(token)) return std::optional<std::string>("not issued by this store");
  return std::optional<std::string>();
}

Result<std::optional<std::string>> record_issuance_fault(const orsellan::EvidenceSpine& spine, store::Transaction& t,
                                                         const Record& record) {
  if (const auto* seal = std::get_if<SealRecord>(&record)) return seal_issuance_fault(spine.notary, t, seal->fields);
  if (const auto* token = std::get_if<TokenRecord>(&record)) return token_issuance_fault(spine.tsa, t, token->fields);
  const auto& bundle = std::get<BundleRecord>(record).fields;
  auto fault = seal_issuance_fault(spine.notary, t, bundle.seal);
  // Stops at a store error or at the first fault, so the token is looked up only when the seal was
  // issued here.
  if (!fault || fault->has_value()) return fault;
  return token_issuance_fault(spine.tsa, t, bundle.timestamp_token);
}

// A serial as a store keeps it: decimal, below 2^63.
std::optional<std::uint64_t> store_serial(std::string_view decimal) {
  // Nineteen digits are at most 10^19 - 1, which fits in 64 unsigned bits, so the loop cannot
  // overflow. The limit of 2^63 also has nineteen digits, hence the second check after the loop. A
  // longer serial, as a random one usually is, ends here.
  if (decimal.empty() || decimal.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : decimal) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value >= (std::uint64_t{1} << 63)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> stored_seal_fault(const orsellan::DigitalNotary& notary, const store::SealRow& row) {
  const orsellan::Seal stored = seal_from_row(row);
  // The seal is checked against the document hash in its own row, so this shows that the row
  // agrees with its signature, not that it belongs to a given document.
  if (notary.verify_digest(stored.document_hash, stored)) return std::nullopt;
  return "the stored seal " + row.seal_id + " fails its signature check";
}

std::optional<std::string> stored_token_fault(const orsellan::TimestampAuthority& tsa, const store::TokenRow& row) {
  const orsellan::TimestampToken stored = token_from_row(row);
  // The authority's name is compared as well as the signature, so a row naming another authority
  // is reported with the same message.
  if (stored.authority == tsa.authority_name() && tsa.verify_token_digest(stored, stored.payload_hash)) {
    return std::nullopt;
  }
  return "the stored token " + std::to_string(row.serial) + " fails its signature check";
}

std::optional<std::string> stored_standard_token_fault(const store::StandardTokenRow& row) {
  const std::string name = "the stored standard token " + std::to_string(row.serial);
  const auto kept = attest::read_kept_time_stamp(row.der);
  if (!kept) return name + " " + kept.error();
  // The token states its serial as decimal text, so the row's number is turned into text for the
  // comparison.
  if (kept->serial != std::to_string(row.serial)) return name + " states serial " + kept->serial;
  if (kept->gen_time_unix_ms != static_cast<std::int64_t>(row.gen_time_ms)) return name + " states another time";
  return std::nullopt;
}

bool ChainWalk::visit(const store::LedgerRow& row) {
  const std::optional<orsellan::AuditEntry> entry = ledger_entry_from_row(row);
  // The entry must carry the next number, one more than the intact entries so far, and link to the
  // previous hash. After four intact entries the walk expects number 5.
  const std::optional<std::string> fault = entry ? orsellan::audit_entry_fault(*entry, check_.entries + 1, previous_)
                                                 : std::optional<std::string>("unknown event '" + row.event + "'");
  if (fault) {
    // Neither the count nor the root moves on a fault, so the result still describes the intact
    // part before it. broken_at is the number the row itself states.
    check_.broken_at = row.sequence;
    check_.fault = *fault;
    return false;
  }
  ++check_.entries;
  previous_ = row.hash;
  check_.root = row.hash;
  return true;
}

Result<ChainCheck> check_audit_chain(RunContext& c, bool quiet) {
  constexpr std::uint64_t kLongLedger = 100000;
  ChainWalk walk;
  if (c.store == nullptr) {
    // Entries in memory are turned into rows so that both kinds of ledger go through the same
    // walk.
    for (const orsellan::AuditEntry& entry : c.spine.ledger.entries()) {
      if (!walk.visit(ledger_row(entry))) break;
    }
    return std::move(walk).result();
  }
  // One read transaction serves both the count and the walk. It is opened directly, not through
  // in_transaction, so a store failure is returned at once.
  auto transaction = c.store->begin(store::Store::Mode::Read);
  if (!transaction) return orsellan::fail(transaction.error().message);
  const auto count = (*transaction)->ledger_count();
  if (!count) return orsellan::fail(count.error().message);
  Progress progress("Checking", Progress::Unit::Entries, *count, kLongLedger, progress_wanted(quiet));
  const auto walked = (*transaction)->each_ledger_entry([&](const store::LedgerRow& row) {
    progress.advance(1);
    return walk.visit(row);
  });
  // Only a store failure is an error here. A broken entry is a finding, returned in the ChainCheck
  // with broken_at set.
  if (!walked) return orsellan::fail(walked.error().message);
  return std::move(walk).result();
}

Result<std::optional<std::string>> issuance_fault(RunContext& c, const Record& record) {
  if (c.store == nullptr) return std::optional<std::string>();
  auto transaction = c.store->begin(store::Store::Mode::Read);
  if (!transaction) return orsellan::fail(transaction.error().message);
  return record_issuance_fault(c.spine, **transaction, record);
}

Result<std::optional<std::string>> standard_issuance_fault(RunContext& c, const attest::VerifiedTimeStamp& token) {
  if (c.store == nullptr) return std::optional<std::string>();
  const std::optional<std::uint64_t> serial = store_serial(token.serial);
  // A serial that the store could not hold cannot have come from it, so the answer is given
  // without opening a transaction.
  if (!serial) return std::optional<std::string>("not issued by this store");
  auto transaction = c.store->begin(store::Store::Mode::Read);
  if (!transaction) return orsellan::fail(transaction.error().message);
  const auto row = (*transaction)->standard_token(*serial);
  if (!row) return orsellan::fail(row.error().message);
  // The whole encoded token is compared, so another token under the same serial counts as not
  // issued here.
  if (!*row || (*row)->der != token.token_der) return std::optional<std::string>("not issued by this store");
  return std::optional<std::string>();
}

}  // namespace tessaline
