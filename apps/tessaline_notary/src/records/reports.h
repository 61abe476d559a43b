// The console reports of the one-shot commands, as text. Every line of every
// report is written here: one line feed per line, values unpadded, fixed
// texts exact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orsellan/evidence_spine.h"
#include "records/records.h"

namespace tessaline {

std::string sign_report(const orsellan::Seal& seal);
std::string timestamp_report(const orsellan::TimestampToken& token);
std::string bundle_report(const orsellan::EvidenceBundle& bundle);
std::string proposal_report(const orsellan::Proposal& proposal);
std::string approval_report(std::string_view officer, bool executed);
// approved_at holds one time per approval, in order.
std::string proposal_status_report(const orsellan::Proposal& proposal, std::span<const std::uint64_t> approved_at);
std::string audit_report(const orsellan::AuditEntry& entry);
std::string audit_chain_intact_report(std::uint64_t entries, std::string_view root);
std::string audit_chain_broken_report(std::uint64_t sequence, std::string_view fault);
std::string status_report(std::string_view notary_public_key_hex, std::string_view audit_root);

// verify's verdict: "Verification: OK", or "Verification: FAILED" and what
// did not match.
std::string verification_report(const std::optional<std::string>& mismatch);
// The verdict when the attestation was checked and everything matched.
std::string attested_verification_report(std::string_view key_id);
// "Standard token: not checked without --tsa-ca", of a bundle carrying one.
std::string unchecked_standard_token_note();
// "Verification: OK (serial <s>, <time>, <authority>)" of a standard token.
std::string standard_verification_report(std::string_view summary);
// "In the log: leaf <i> of <n>, checkpoint of <origin>", after a verdict
// whose record's proof of inclusion checked.
std::string log_inclusion_report(std::uint64_t index, std::uint64_t size, std::string_view origin);
// audit-verify's lines on the log: "Log intact: <n> leaves, root <base64>",
// "Log BROKEN at leaf <i>: <what>", and against an older checkpoint "Log
// extends the checkpoint of <m> leaves" or "Log BROKEN since the checkpoint
// of <m> leaves: <what>".
std::string log_intact_report(std::uint64_t size, std::string_view root_base64);
// For an older store opened read-only: "Log: none kept yet (...)".
std::string log_not_kept_report();
std::string log_broken_report(std::uint64_t leaf, std::string_view what);
std::string log_extends_report(std::uint64_t old_size);
std::string log_departs_report(std::uint64_t old_size, std::string_view what);
// keygen --log: where the key went and its verifier key.
std::string log_keygen_report(std::string_view path, std::string_view public_path, std::string_view verifier_key);
// The line added when a record's attestation was not checked.
std::string unchecked_attestation_note(std::string_view key_id);

std::string keygen_report(std::string_view private_key_path, std::string_view public_key_path,
                          std::string_view key_id);
// "Certificate request: <path>" and "Test-only certificate: <path>", for those made.
std::string tsa_certificates_report(const std::optional<std::string>& request,
                                    const std::optional<std::string>& certificate);

// verify --check: "<document>: OK" or "<document>: FAILED (<reason>)", the
// document followed by " (record <record>)" when `record` is given; and the
// counts of failures and of lines that could not be read, for standard error.
std::string list_verdict_line(std::string_view document, const std::optional<std::string>& mismatch,
                              std::optional<std::string_view> record = std::nullopt);
std::string list_summary(std::size_t failed, std::size_t checked);
std::string list_unreadable_summary(std::size_t unreadable, std::size_t checked);

// What a JSON verdict tells of the record it checked, as far as it was read:
// its kind ("seal", "timestamp_token", "evidence_bundle", "rfc3161_token"),
// its seal id and its serial (decimal text: a standard token's may have 127
// bits), its time (ISO 8601 in UTC: a standard token's to the millisecond,
// the others' to the second) and the key whose attestation checked.
struct RecordFacts {
  std::optional<std::string> kind;
  std::optional<std::string> seal_id;
  std::optional<std::string> serial;
  std::optional<std::string> time;
  std::optional<std::string> attested_by;
};
// Of a record read: its kind, seal id, serial and time (a bundle's from its
// token, which stamps the time).
RecordFacts record_facts(const Record& record);
// "2026-01-01T00:00:00Z"
std::string utc_time(std::uint64_t epoch_seconds);

// verify --json: {"attested_by":..,"document":..,"kind":..,"reason":..,
// "record":..,"seal_id":..,"serial":..,"time":..,"verified":..} and a line
// feed: no reason when verified, and of the facts only those known.
std::string verdict_line(std::string_view record, std::string_view document,
                         const std::optional<std::string>& mismatch, const RecordFacts& facts = {});

// For standard error, when a check or a record ("check", "record") used a
// built-in development key: names the variable of each label that was left
// at its default.
std::string development_key_warning(std::string_view what, bool notary_default, bool tsa_default);

}  // namespace tessaline
