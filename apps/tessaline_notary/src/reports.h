// The console reports of the one-shot commands. Every line of every report is
// written here: one line feed per line, values unpadded, fixed texts exact.
#pragma once

#include <cstdint>
#include <string_view>

#include "orsellan/error.h"
#include "orsellan/evidence_spine.h"

namespace tessaline {

void print_sign_report(orsellan::EvidenceSpine& spine, std::string_view document);
void print_timestamp_report(orsellan::EvidenceSpine& spine, std::string_view payload);
void print_bundle_report(orsellan::EvidenceSpine& spine, std::string_view payload);
void print_proposal_report(orsellan::EvidenceSpine& spine, std::string_view id, std::string_view title,
                           std::uint64_t amount, std::string_view dest);
orsellan::Result<void> print_approval_report(orsellan::EvidenceSpine& spine, std::string_view id,
                                             std::string_view officer);
void print_audit_report(orsellan::EvidenceSpine& spine, std::string_view account, std::uint64_t amount);
void print_status_report(const orsellan::EvidenceSpine& spine);

}  // namespace tessaline
