/*
 * Issues seals and tokens inside a store transaction that the first record opens and commit()
 * ends. Each record is made by an engine and then added to the transaction, and it is returned
 * only if both steps succeed.
 */
#include "bridge_issuer.h"

#include "actions.h"
#include "platform.h"
#include "reports.h"
#include "store_rows.h"

namespace tessaline {

orsellan::Result<store::Transaction*> StoreIssuer::open() {
  if (transaction_) return transaction_.get();
  auto begun = store_.begin(store::Store::Mode::Write);
  if (!begun) return orsellan::fail(begun.error().message);
  const auto last = (*begun)->last_serial();
  // Up to here the transaction is held only locally, so an early return leaves transaction_ empty
  // and the next record starts over.
  if (!last) return orsellan::fail(last.error().message);
  const auto next = next_serial_after(*last);
  if (!next) return std::unexpected(next.error());
  tsa_.resume_at(*next);
  transaction_ = std::move(*begun);
  return transaction_.get();
}

orsellan::Result<SealRecord> StoreIssuer::seal(const orsellan::HexDigest& digest, Attest attest) {
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  auto seal = issue_record(notary_.sign_digest(digest), key_ids(), key_for(attest));
  if (!seal) return seal;
  if (auto kept = (*transaction)->add_seal(seal_row(seal->fields)); !kept) return orsellan::fail(kept.error().message);
  return seal;
}

orsellan::Result<TokenRecord> StoreIssuer::stamp(const orsellan::HexDigest& digest, Attest attest) {
  const auto transaction = open();
  if (!transaction) return std::unexpected(transaction.error());
  // Read after open(), which may move the serial, and before issuing. If 42 is next and the row
  // cannot be added, resume_at(42) lets the next token take 42, leaving no gap.
  const std::uint64_t serial = tsa_.next_serial();
  auto token = issue_record(tsa_.issue_digest(digest), key_ids(), key_for(attest));
  if (!token) {
    tsa_.resume_at(serial);  // the serial was not issued after all
    return token;
  }
  if (auto kept = (*transaction)->add_token(token_row(token->fields)); !kept) {
    tsa_.resume_at(serial);
    return orsellan::fail(kept.error().message);
  }
  return token;
}

orsellan::Result<void> StoreIssuer::commit() {
  if (!transaction_) return {};
  auto committed = transaction_->commit();
  // Dropped on failure too, so the next record opens a new transaction and takes its serial from
  // the store again.
  transaction_.reset();
  if (!committed) return orsellan::fail(committed.error().message);
  return {};
}

void DevelopmentKeyWarning::note(Attest attest, bool notary, bool tsa) {
  // said_ is set only when the warning is written, so a call that does not qualify leaves it for a
  // later one.
  if (said_ || !(notary || tsa) || (attest == Attest::Never && !keeps_)) return;
  said_ = true;
  write_stderr(development_key_warning("record", notary, tsa));
}

}  // namespace tessaline
