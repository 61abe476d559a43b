// The one object that owns a run's engines. Built once per run from the two
// root labels and a clock; never copied. Single-threaded like the engines it
// holds: one thread at a time may use it.
#pragma once

#include <string_view>

#include "orsellan/clock.h"
#include "orsellan/notary.h"
#include "orsellan/evidence_bundle.h"
#include "orsellan/board_approvals.h"
#include "orsellan/audit_ledger.h"
#include "orsellan/timestamp_authority.h"

namespace orsellan {

class EvidenceSpine {
 public:
  // The clock must outlive the spine.
  EvidenceSpine(std::string_view notary_root_label, std::string_view tsa_root_label,
                const Clock& clock);
  EvidenceSpine(const EvidenceSpine&) = delete;
  EvidenceSpine& operator=(const EvidenceSpine&) = delete;

  // Seals the document, then stamps it (two clock readings, one serial).
  // Throws std::overflow_error, as TimestampAuthority::issue does, once the
  // authority's serial numbers are spent: a fatal internal error, never a
  // wrapped serial.
  EvidenceBundle issue_bundle(std::string_view document);
  EvidenceBundle issue_bundle_digest(const HexDigest& document_hash);

  DigitalNotary notary;
  TimestampAuthority tsa;
  BoardApprovals board;
  AuditLedger ledger;
};

}  // namespace orsellan
