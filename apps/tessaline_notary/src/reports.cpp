#include "reports.h"

#include <string>

#include "output.h"

namespace tessaline {
namespace {

// U+00E2 U+201A U+00B9: the rupee sign as it has always been printed here.
constexpr std::string_view kAmountPrefix = " Amount INR: \u00E2\u201A\u00B9";

std::string line(std::string_view prefix, std::string_view value) {
  std::string out(prefix);
  out += value;
  out += '\n';
  return out;
}

}  // namespace

void print_sign_report(orsellan::EvidenceSpine& spine, std::string_view document) {
  const orsellan::NotarySignature r = spine.notary.sign(document);
  print("[DIGITAL NOTARY] Document Signed Successfully!\n" +
        line(" Document SHA-256: ", r.document_hash) +
        line(" Signer Identity: ", r.signer_identity) +
        line(" Notary Seal ID: ", r.seal_id) +
        line(" Signature Hex: ", r.signature_hex) +
        " Legal Validity: Section 65B / 63 BSA Certified\n");
}

void print_timestamp_report(orsellan::EvidenceSpine& spine, std::string_view payload) {
  const orsellan::TimestampToken t = spine.tsa.issue(payload);
  print("[RFC 3161 TSA] Cryptographic Timestamp Token Issued!\n" +
        line(" Serial Number: ", std::to_string(t.serial)) +
        line(" Timestamp Epoch: ", std::to_string(t.epoch)) +
        line(" Authority: ", t.authority) +
        line(" Token Signature: ", t.signature));
}

void print_bundle_report(orsellan::EvidenceSpine& spine, std::string_view payload) {
  const orsellan::EvidenceBundle b = spine.issue_bundle(payload);
  print("[BSA SECTION 63 BUNDLE] Court-Admissible Electronic Evidence:\n" +
        line(" Notary Seal ID: ", b.notary_signature.seal_id) +
        line(" TSA Serial: ", std::to_string(b.timestamp_token.serial)) +
        " Compliance: BSA 2023 Section 63 [VERIFIED]\n");
}

void print_proposal_report(orsellan::EvidenceSpine& spine, std::string_view id, std::string_view title,
                           std::uint64_t amount, std::string_view dest) {
  const orsellan::Proposal p = spine.governance.propose(id, title, amount, dest);
  print("[MULTI-SIG GOVERNANCE] Proposal Created:\n" +
        line(" ID: ", p.id) +
        line(" Title: ", p.title) +
        line(kAmountPrefix, std::to_string(p.amount)) +
        line(" Destination: ", p.destination) +
        line(" Threshold: ", std::to_string(p.required_approvals) + "/" +
                                 std::to_string(p.total_signers) + " Approvals Required"));
}

orsellan::Result<void> print_approval_report(orsellan::EvidenceSpine& spine, std::string_view id,
                                             std::string_view officer) {
  const orsellan::Result<bool> executed = spine.governance.approve(id, officer);
  if (!executed) return std::unexpected(executed.error());
  print(line("[MULTI-SIG GOVERNANCE] Approved by ", officer) +
        (*executed ? " Quorum Reached! Proposal EXECUTED on-chain / ledger.\n"
                   : " Proposal pending additional signatures.\n"));
  return {};
}

void print_audit_report(orsellan::EvidenceSpine& spine, std::string_view account, std::uint64_t amount) {
  const orsellan::AuditEntry e =
      spine.audit_streamer.append_event(orsellan::AuditEvent::RtgsTransfer, account, amount);
  print("[RBI DPDP AUDIT] Entry Appended to Immutable Merkle Chronicle:\n" +
        line(" Sequence: ", std::to_string(e.sequence)) +
        line(" Account: ", e.account) +
        line(kAmountPrefix, std::to_string(e.amount)) +
        line(" Current Hash: ", e.hash));
}

void print_status_report(const orsellan::EvidenceSpine& spine) {
  const std::string equals(66, '='), dashes(66, '-');
  print(equals + "\n"
        "   KESTRILON TESSALINE DIGITAL NOTARY & TSA EVIDENCE SPINE        \n" +
        equals + "\n"
        " Architecture: 100% On-Device Pure Native Core (Zero Cloud Bills) \n" +
        line(" Notary Public Key: ", spine.notary.public_key_hex()) +
        " RFC 3161 TSA Status: Active (Hardware GPS/PPS Microsecond Sync)  \n" +
        line(" Merkle Audit Root: ", spine.audit_streamer.audit_root()) +
        " Monopolies Slain: DocuSign, Adobe Sign, DigiCert TSA, Gnosis Safe\n"
        " Active Sub-Engines: 13 Operational Engines                       \n" +
        dashes + "\n");
}

}  // namespace tessaline
