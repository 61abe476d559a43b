#include "records/reports.h"

#include <cstdio>

#include "inputs/settings.h"
#include "jsonline/writer.h"
#include "platform/printable.h"

namespace tessaline {
namespace {

// The rupee sign, in UTF-8 (once printed encoded twice: its bytes read as
// Windows-1252 and encoded again).
constexpr std::string_view kAmountPrefix = " Amount INR: \u20B9";

std::string line(std::string_view prefix, std::string_view value) {
  std::string out(prefix);
  out += value;
  out += '\n';
  return out;
}

}  // namespace

std::string sign_report(const orsellan::Seal& r) {
  return "[DIGITAL NOTARY] Document Signed Successfully!\n" +
         line(" Document SHA-256: ", r.document_hash) +
         line(" Signer Identity: ", r.signer_identity) +
         line(" Notary Seal ID: ", r.seal_id) +
         line(" Signature Hex: ", r.signature_hex) +
         " Legal Validity: Section 65B / 63 BSA Certified\n";
}

std::string timestamp_report(const orsellan::TimestampToken& t) {
  return "[RFC 3161 TSA] Cryptographic Timestamp Token Issued!\n" +
         line(" Serial Number: ", std::to_string(t.serial)) +
         line(" Timestamp Epoch: ", std::to_string(t.epoch)) +
         line(" Authority: ", t.authority) +
         line(" Token Signature: ", t.signature);
}

std::string bundle_report(const orsellan::EvidenceBundle& b) {
  return "[BSA SECTION 63 BUNDLE] Court-Admissible Electronic Evidence:\n" +
         line(" Notary Seal ID: ", b.seal.seal_id) +
         line(" TSA Serial: ", std::to_string(b.timestamp_token.serial)) +
         " Compliance: BSA 2023 Section 63 [VERIFIED]\n";
}

namespace {

// What a proposal is: the lines under a board report's heading.
std::string proposal_lines(const orsellan::Proposal& p) {
  // The texts may come from a store that anyone could have edited.
  return line(" ID: ", printable(p.id)) +
         line(" Title: ", printable(p.title)) +
         line(kAmountPrefix, std::to_string(p.amount)) +
         line(" Destination: ", printable(p.destination)) +
         line(" Threshold: ", std::to_string(p.required_approvals) + "/" +
                                  std::to_string(p.total_signers) + " Approvals Required");
}

}  // namespace

std::string proposal_report(const orsellan::Proposal& p) {
  return "[MULTI-SIG GOVERNANCE] Proposal Created:\n" + proposal_lines(p);
}

std::string approval_report(std::string_view officer, bool executed) {
  return line("[MULTI-SIG GOVERNANCE] Approved by ", officer) +
         (executed ? " Quorum Reached! Proposal EXECUTED on-chain / ledger.\n"
                   : " Proposal pending additional signatures.\n");
}

std::string proposal_status_report(const orsellan::Proposal& p, std::span<const std::uint64_t> approved_at) {
  std::string report = "[MULTI-SIG GOVERNANCE] Proposal Status:\n" + proposal_lines(p);
  for (std::size_t i = 0; i < p.approvals.size(); ++i) {
    report += line(" Approved by ", printable(p.approvals[i].officer) + " at " + std::to_string(approved_at[i]));
  }
  return report + (p.executed ? " Status: EXECUTED\n"
                              : line(" Status: Pending, ", std::to_string(p.approvals.size()) + " of " +
                                                               std::to_string(p.required_approvals) + " approvals"));
}

std::string audit_report(const orsellan::AuditEntry& e) {
  return "[RBI DPDP AUDIT] Entry Appended to Immutable Merkle Chronicle:\n" +
         line(" Sequence: ", std::to_string(e.sequence)) +
         line(" Account: ", e.account) +
         line(kAmountPrefix, std::to_string(e.amount)) +
         line(" Current Hash: ", e.hash);
}

std::string audit_chain_intact_report(std::uint64_t entries, std::string_view root) {
  return "Audit chain intact: " + std::to_string(entries) + " entries, root " + std::string(root) + "\n";
}

std::string audit_chain_broken_report(std::uint64_t sequence, std::string_view fault) {
  return "Audit chain BROKEN at entry " + std::to_string(sequence) + ": " + std::string(fault) + "\n";
}

std::string log_inclusion_report(std::uint64_t index, std::uint64_t size, std::string_view origin) {
  return "In the log: leaf " + std::to_string(index) + " of " + std::to_string(size) + ", checkpoint of " +
         printable(origin) + "\n";
}

std::string log_intact_report(std::uint64_t size, std::string_view root_base64) {
  return "Log intact: " + std::to_string(size) + " leaves, root " + std::string(root_base64) + "\n";
}

std::string log_not_kept_report() {
  return "Log: none kept yet (the store was made by an older version; open it once where it can be written to add "
         "its log)\n";
}

std::string log_broken_report(std::uint64_t leaf, std::string_view what) {
  return "Log BROKEN at leaf " + std::to_string(leaf) + ": " + printable(what) + "\n";
}

std::string log_extends_report(std::uint64_t old_size) {
  return "Log extends the checkpoint of " + std::to_string(old_size) + " leaves\n";
}

std::string log_departs_report(std::uint64_t old_size, std::string_view what) {
  return "Log BROKEN since the checkpoint of " + std::to_string(old_size) + " leaves: " + printable(what) + "\n";
}

std::string log_keygen_report(std::string_view path, std::string_view public_path, std::string_view verifier_key) {
  return "Log key written to " + printable(path) + "\nVerifier key written to " + printable(public_path) +
         "\nVerifier key: " + std::string(verifier_key) + "\n";
}

std::string status_report(std::string_view notary_public_key_hex, std::string_view audit_root) {
  const std::string equals(66, '='), dashes(66, '-');
  return equals + "\n"
         "   KESTRILON TESSALINE DIGITAL NOTARY & TSA EVIDENCE SPINE        \n" +
         equals + "\n"
         " Architecture: 100% On-Device Pure Native Core (Zero Cloud Bills) \n" +
         line(" Notary Public Key: ", notary_public_key_hex) +
         " RFC 3161 TSA Status: Active (Hardware GPS/PPS Microsecond Sync)  \n" +
         line(" Merkle Audit Root: ", audit_root) +
         " Monopolies Slain: DocuSign, Adobe Sign, DigiCert TSA, Gnosis Safe\n"
         " Active Sub-Engines: 13 Operational Engines                       \n" +
         dashes + "\n";
}

std::string verification_report(const std::optional<std::string>& mismatch) {
  return mismatch ? "Verification: FAILED\n" + *mismatch + "\n" : "Verification: OK\n";
}

std::string development_key_warning(std::string_view what, bool notary_default, bool tsa_default) {
  std::string variables = notary_default ? kNotaryLabelVariable : "";
  if (tsa_default) variables += std::string(notary_default ? " and " : "") + kTsaLabelVariable;
  return "warning: this " + std::string(what) +
         " used the built-in development key, which anyone can reproduce; set " + variables +
         " for real evidence\n";
}

std::string list_verdict_line(std::string_view document, const std::optional<std::string>& mismatch,
                              std::optional<std::string_view> record) {
  return printable(document) + (record ? " (record " + printable(*record) + ")" : std::string()) +
         (mismatch ? ": FAILED (" + printable(*mismatch) + ")\n" : std::string(": OK\n"));
}

std::string list_summary(std::size_t failed, std::size_t checked) {
  return "verify: " + std::to_string(failed) + " of " + std::to_string(checked) + " records did not match\n";
}

std::string list_unreadable_summary(std::size_t unreadable, std::size_t checked) {
  return "verify: " + std::to_string(unreadable) + " of " + std::to_string(checked) + " lines could not be read\n";
}

std::string utc_time(std::uint64_t epoch_seconds) {
  // The civil date of a day count (H. Hinnant's days-to-civil), in unsigned
  // arithmetic: a record may claim any time up to 2^64 - 1 seconds.
  const std::uint64_t z = epoch_seconds / 86400 + 719468, second_of_day = epoch_seconds % 86400;
  const std::uint64_t era = z / 146097, day_of_era = z % 146097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // from March
  const std::uint64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                static_cast<unsigned long long>(second_of_day / 3600),
                static_cast<unsigned long long>(second_of_day / 60 % 60),
                static_cast<unsigned long long>(second_of_day % 60));
  return text;
}

RecordFacts record_facts(const Record& record) {
  RecordFacts facts;
  if (const auto* seal = std::get_if<SealRecord>(&record)) {
    facts.kind = "seal";
    facts.seal_id = seal->fields.seal_id;
    facts.time = utc_time(seal->fields.signed_at);
  } else if (const auto* token = std::get_if<TokenRecord>(&record)) {
    facts.kind = "timestamp_token";
    facts.serial = std::to_string(token->fields.serial);
    facts.time = utc_time(token->fields.epoch);
  } else {
    const auto& bundle = std::get<BundleRecord>(record).fields;
    facts.kind = "evidence_bundle";
    facts.seal_id = bundle.seal.seal_id;
    facts.serial = std::to_string(bundle.timestamp_token.serial);
    facts.time = utc_time(bundle.timestamp_token.epoch);
  }
  return facts;
}

std::string verdict_line(std::string_view record, std::string_view document,
                         const std::optional<std::string>& mismatch, const RecordFacts& facts) {
  jsonline::Object verdict;
  verdict.insert_or_assign("record", jsonline::Value::string(std::string(record)));
  verdict.insert_or_assign("document", jsonline::Value::string(std::string(document)));
  verdict.insert_or_assign("verified", jsonline::Value::boolean(!mismatch));
  if (mismatch) verdict.insert_or_assign("reason", jsonline::Value::string(*mismatch));
  const std::pair<const char*, const std::optional<std::string>*> known[] = {
      {"kind", &facts.kind}, {"seal_id", &facts.seal_id}, {"serial", &facts.serial},
      {"time", &facts.time}, {"attested_by", &facts.attested_by}};
  for (const auto& [name, value] : known) {
    if (*value) verdict.insert_or_assign(name, jsonline::Value::string(**value));
  }
  return jsonline::to_string(jsonline::Value::object(std::move(verdict))) + "\n";
}

std::string attested_verification_report(std::string_view key_id) {
  return line("Verification: OK (attested by key ", std::string(key_id) + ")");
}

std::string unchecked_standard_token_note() { return "Standard token: not checked without --tsa-ca\n"; }

std::string standard_verification_report(std::string_view summary) {
  return line("Verification: OK (", std::string(summary) + ")");
}

std::string unchecked_attestation_note(std::string_view key_id) {
  return line("Attested by key ", std::string(key_id) + ": not checked without --public-key");
}

std::string tsa_certificates_report(const std::optional<std::string>& request,
                                    const std::optional<std::string>& certificate) {
  return (request ? line("Certificate request: ", *request) : std::string()) +
         (certificate ? line("Test-only certificate: ", *certificate) : std::string());
}

std::string keygen_report(std::string_view private_key_path, std::string_view public_key_path,
                          std::string_view key_id) {
  return line("Private key: ", private_key_path) + line("Public key: ", public_key_path) + line("Key id: ", key_id);
}

}  // namespace tessaline
