// The console reports of the one-shot commands, as text. Every line of every
// report is written here: one line feed per line, values unpadded, fixed
// texts exact.
#pragma once

#include <string>

#include "orsellan/evidence_spine.h"

namespace tessaline {

std::string sign_report(const orsellan::NotarySignature& seal);
std::string timestamp_report(const orsellan::TimestampToken& token);
std::string bundle_report(const orsellan::EvidenceBundle& bundle);
std::string proposal_report(const orsellan::Proposal& proposal);
std::string approval_report(std::string_view officer, bool executed);
std::string audit_report(const orsellan::AuditEntry& entry);
std::string status_report(std::string_view notary_public_key_hex, std::string_view audit_root);

}  // namespace tessaline
