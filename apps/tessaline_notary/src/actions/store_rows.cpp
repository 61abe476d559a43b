/*
 * Copies the engines' records into store rows and back, one pair of functions for each kind. The
 * structs are filled by position and the two sides order their fields differently, so a change to
 * either struct must be followed here; many fields are strings, and two swapped ones would still
 * compile.
 */
#include "actions/store_rows.h"

namespace tessaline {

store::SealRow seal_row(const orsellan::Seal& s) {
  return store::SealRow{s.seal_id, s.document_hash, s.signature_hex, s.signer_identity, s.signed_at};
}

orsellan::Seal seal_from_row(const store::SealRow& r) {
  return orsellan::Seal{r.document_hash, r.signer_identity, r.signature_hex, r.seal_id, r.signed_at};
}

store::TokenRow token_row(const orsellan::TimestampToken& t) {
  return store::TokenRow{t.serial, t.epoch, t.payload_hash, t.authority, t.signature};
}

orsellan::TimestampToken token_from_row(const store::TokenRow& r) {
  return orsellan::TimestampToken{r.payload_hash, r.authority, r.signature, r.serial, r.epoch};
}

store::ProposalRow proposal_row(const orsellan::Proposal& p) {
  return store::ProposalRow{p.id,        p.title,           p.destination, p.amount, p.required_approvals,
                            p.total_signers, p.executed};
}

orsellan::Proposal proposal_from_rows(const store::ProposalRow& r, std::span<const store::ApprovalRow> approvals) {
  orsellan::Proposal p{r.id, r.title, r.destination, r.amount, {}, r.required_approvals, r.total_signers, r.executed};
  // Appended in the order of the span, which therefore has to hold the approvals in the order they
  // were given.
  for (const store::ApprovalRow& a : approvals) p.approvals.push_back({a.officer, a.approval_digest});
  return p;
}

store::LedgerRow ledger_row(const orsellan::AuditEntry& e) {
  // The event is stored by name, not by its enum value, so ledger_entry_from_row has to look the
  // name up again and may find none.
  return store::LedgerRow{e.sequence,  std::string(orsellan::audit_event_name(e.event)), e.account, e.amount,
                          e.timestamp, e.previous_hash,                                    e.hash};
}

std::optional<orsellan::AuditEntry> ledger_entry_from_row(const store::LedgerRow& r) {
  const std::optional<orsellan::AuditEvent> event = orsellan::audit_event_named(r.event);
  if (!event) return std::nullopt;
  return orsellan::AuditEntry{r.sequence, *event, r.account, r.amount, r.timestamp, r.previous_hash, r.hash};
}

}  // namespace tessaline
