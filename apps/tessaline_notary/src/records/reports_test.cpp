// The reports' tests: every report's lines, and the status banner's width.
#include "records/reports.h"

#include <gtest/gtest.h>

#include <vector>

#include "tessaline/testing.h"

namespace tessaline {
namespace {

const std::string kRupee = " Amount INR: \xE2\x82\xB9";

orsellan::Seal seal() { return sample_seal("Signer", 7); }
orsellan::TimestampToken token() { return sample_token(); }

// The lines below the proposal's own, which every board report shares.
std::string after_threshold(const std::string& report) {
  const std::string_view end_of_proposal = "Approvals Required\n";
  return report.substr(report.find(end_of_proposal) + end_of_proposal.size());
}

TEST(Reports, EachReportLineByLine) {
  const orsellan::Proposal proposal{"P1", "Title", "DEST", 18446744073709551615ull, {}, 3, 5, false};
  orsellan::Proposal pending = proposal;
  pending.approvals = {{"Director_A", "d1"}, {"Director_B", "d2"}};
  orsellan::Proposal executed = proposal;
  executed.approvals = {{"Director_A", "d1"}, {"Director_B", "d2"}, {"Director_C", "d3"}};
  executed.executed = true;
  const orsellan::AuditEntry entry{2, orsellan::AuditEvent::RtgsTransfer, "ACC", 0, 5, std::string(64, '0'),
                                   std::string(64, 'e')};
  const struct {
    std::string report;
    std::string expected;
  } cases[] = {
      {sign_report(seal()),
       "[DIGITAL NOTARY] Document Signed Successfully!\n Document SHA-256: " + std::string(64, 'a') +
           "\n Signer Identity: Signer\n Notary Seal ID: NOTARY-AAAAAAAA-BBBBBBBB\n Signature Hex: " +
           std::string(64, 'b') + "\n Legal Validity: Section 65B / 63 BSA Certified\n"},
      {timestamp_report(token()),
       "[RFC 3161 TSA] Cryptographic Timestamp Token Issued!\n Serial Number: 100001\n Timestamp Epoch: 9\n"
       " Authority: Authority\n Token Signature: " + std::string(64, 'd') + "\n"},
      {bundle_report({seal(), token(), true}),
       "[BSA SECTION 63 BUNDLE] Court-Admissible Electronic Evidence:\n Notary Seal ID: NOTARY-AAAAAAAA-BBBBBBBB\n"
       " TSA Serial: 100001\n Compliance: BSA 2023 Section 63 [VERIFIED]\n"},
      {proposal_report(proposal),
       "[MULTI-SIG GOVERNANCE] Proposal Created:\n ID: P1\n Title: Title\n" + kRupee +
           "18446744073709551615\n Destination: DEST\n Threshold: 3/5 Approvals Required\n"},
      {approval_report("Director_A", false),
       "[MULTI-SIG GOVERNANCE] Approved by Director_A\n Proposal pending additional signatures.\n"},
      {approval_report("Director_C", true),
       "[MULTI-SIG GOVERNANCE] Approved by Director_C\n Quorum Reached! Proposal EXECUTED on-chain / ledger.\n"},
      {audit_report(entry),
       "[RBI DPDP AUDIT] Entry Appended to Immutable Merkle Chronicle:\n Sequence: 2\n Account: ACC\n" + kRupee +
           "0\n Current Hash: " + std::string(64, 'e') + "\n"},
      {proposal_status_report(pending, std::vector<std::uint64_t>{7, 9}),
       "[MULTI-SIG GOVERNANCE] Proposal Status:\n ID: P1\n Title: Title\n" + kRupee +
           "18446744073709551615\n Destination: DEST\n Threshold: 3/5 Approvals Required\n"
           " Approved by Director_A at 7\n Approved by Director_B at 9\n Status: Pending, 2 of 3 approvals\n"},
      {after_threshold(proposal_status_report(executed, std::vector<std::uint64_t>{1, 2, 3})),
       " Approved by Director_A at 1\n Approved by Director_B at 2\n Approved by Director_C at 3\n"
       " Status: EXECUTED\n"},
      {audit_chain_intact_report(2, std::string(64, 'e')), "Audit chain intact: 2 entries, root " +
                                                                std::string(64, 'e') + "\n"},
      {audit_chain_broken_report(7, "previous hash differs from the hash of entry 6"),
       "Audit chain BROKEN at entry 7: previous hash differs from the hash of entry 6\n"},
      {verification_report(std::nullopt), "Verification: OK\n"},
      {verification_report("seal does not match"), "Verification: FAILED\nseal does not match\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.report, c.expected);
}

TEST(Reports, VerdictsOfCheckLists) {
  EXPECT_EQ(list_verdict_line("a.pdf", std::nullopt), "a.pdf: OK\n");
  EXPECT_EQ(list_verdict_line("a.pdf", "document digest differs", "b\x1b.json"),
            "a.pdf (record b\\x1b.json): FAILED (document digest differs)\n");
  EXPECT_EQ(list_unreadable_summary(2, 5), "verify: 2 of 5 lines could not be read\n");
  EXPECT_EQ(verdict_line("r.json", "a.pdf", std::nullopt),
            "{\"document\":\"a.pdf\",\"record\":\"r.json\",\"verified\":true}\n");
  EXPECT_EQ(verdict_line("r.json", "a.pdf", "attestation does not match",
                         RecordFacts{"seal", "NOTARY-1", std::nullopt, "2026-01-01T00:00:00Z", "0123456789abcdef"}),
            "{\"attested_by\":\"0123456789abcdef\",\"document\":\"a.pdf\",\"kind\":\"seal\",\"reason\":"
            "\"attestation does not match\",\"record\":\"r.json\",\"seal_id\":\"NOTARY-1\",\"time\":"
            "\"2026-01-01T00:00:00Z\",\"verified\":false}\n");
}

TEST(Reports, TimesInUtc) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782399, "2000-02-28T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},  // after the leap day of a year divisible by 400
      {1767225600, "2026-01-01T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // no leap day in 2100
      {253402300799, "9999-12-31T23:59:59Z"},
      {18446744073709551615ull, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_time(seconds), text) << seconds;
}

TEST(Reports, StatusBannerLinesAreSixtySixCharactersWide) {
  const std::string report = status_report(std::string(64, 'f'), std::string(64, '0'));
  EXPECT_NE(report.find("\n Notary Public Key: " + std::string(64, 'f') + "\n"), std::string::npos);
  EXPECT_NE(report.find("\n Merkle Audit Root: " + std::string(64, '0') + "\n"), std::string::npos);
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string line = report.substr(start, end - start);
    if (line.find(": ") != std::string::npos && line.find("Key") != std::string::npos) continue;
    if (line.find("Audit Root") != std::string::npos) continue;
    EXPECT_EQ(line.size(), 66u) << line;
  }
  EXPECT_EQ(lines, 10u);
}

}  // namespace
}  // namespace tessaline
