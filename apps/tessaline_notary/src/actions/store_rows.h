// The engines' records as the store's rows and back: field for field, so
// that what is read back is exactly what was issued.
#pragma once

#include <optional>
#include <span>

#include "orsellan/audit_ledger.h"
#include "orsellan/board_approvals.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"
#include "store/store.h"

namespace tessaline {

store::SealRow seal_row(const orsellan::Seal& seal);
orsellan::Seal seal_from_row(const store::SealRow& row);

store::TokenRow token_row(const orsellan::TimestampToken& token);
orsellan::TimestampToken token_from_row(const store::TokenRow& row);

store::ProposalRow proposal_row(const orsellan::Proposal& proposal);
// The proposal with its approvals, in the order they were given.
orsellan::Proposal proposal_from_rows(const store::ProposalRow& row, std::span<const store::ApprovalRow> approvals);

store::LedgerRow ledger_row(const orsellan::AuditEntry& entry);
// None when the row names an event this program does not know.
std::optional<orsellan::AuditEntry> ledger_entry_from_row(const store::LedgerRow& row);

}  // namespace tessaline
