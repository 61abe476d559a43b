#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/board_commands.h"
#include "commands/evidence_commands.h"
#include "commands/ledger_commands.h"
#include "commands/verify_command.h"

namespace tessaline {
namespace {

const cmdline::Parsed parse(const std::vector<std::string>& args) {
  const cmdline::Outcome outcome = cmdline::parse(command_grammar(), kProgramName, args);
  if (const auto* usage = std::get_if<cmdline::UsageError>(&outcome)) ADD_FAILURE() << usage->text;
  const auto* parsed = std::get_if<cmdline::Parsed>(&outcome);
  return parsed != nullptr ? *parsed : cmdline::Parsed{};
}

std::string word(const cmdline::Parsed& p) { return chosen_command(p).grammar.name; }

TEST(CommandTable, EveryRowIsItsGrammarsCommandInHelpOrder) {
  const std::vector<std::string> expected = {"status",          "sign",      "timestamp",    "bundle",
                                             "multisig-propose", "multisig-approve", "multisig-status",
                                             "audit-log",       "audit-verify", "demo", "mcp", "verify", "keygen"};
  ASSERT_EQ(command_grammar().commands.size(), command_table().size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(command_table().at(i).grammar.name, expected[i]);
    EXPECT_EQ(command_grammar().commands.at(i).name, expected[i]);
  }
}

TEST(CommandTable, NoCommandWordIsTheDemonstration) {
  EXPECT_EQ(word(parse({})), "demo");
  EXPECT_EQ(word(parse({"demo"})), "demo");
}

TEST(CommandTable, EvidenceCommandsReadOneDocumentInput) {
  struct Case {
    std::vector<std::string> args;
    std::string text_option;
    EvidenceRequest expected;
  };
  const auto request = [](std::string text, std::optional<std::string> file, bool json) {
    return EvidenceRequest{{std::move(text), std::move(file)}, json, false, std::nullopt, false};
  };
  const Case cases[] = {
      {{"sign"}, "document", request("COMMERCIAL_SERVICE_LEVEL_AGREEMENT", std::nullopt, false)},
      {{"sign", "--document="}, "document", request("", std::nullopt, false)},
      {{"sign", "--file", "-", "--json"}, "document", request("COMMERCIAL_SERVICE_LEVEL_AGREEMENT", "-", true)},
      {{"timestamp"}, "payload", request("ELECTRONIC_RECORDS_BSA_SECTION_63", std::nullopt, false)},
      {{"timestamp", "-pX", "--json"}, "payload", request("X", std::nullopt, true)},
      {{"bundle"}, "payload", request("COURT_AFFIDAVIT_EVIDENCE_RECORD", std::nullopt, false)},
      {{"bundle", "--file=a b.pdf"}, "payload", request("COURT_AFFIDAVIT_EVIDENCE_RECORD", "a b.pdf", false)},
      {{"sign", "-o", "r.json", "--force", "-q"}, "document",
       EvidenceRequest{{"COMMERCIAL_SERVICE_LEVEL_AGREEMENT", std::nullopt}, false, true, "r.json", true}},
  };
  for (const Case& c : cases) {
    const cmdline::Parsed p = parse(c.args);
    EXPECT_EQ(word(p), c.args[0]);
    EXPECT_EQ(read_evidence_request(p, c.text_option), c.expected) << c.args.back();
  }
}

TEST(CommandTable, BoardLedgerAndVerifyFields) {
  EXPECT_EQ(read_propose_request(parse({"multisig-propose", "-i", "P1", "-t", "T"})),
            (ProposeRequest{"P1", "T", 100000000, "ACC_TREASURY_ESCROW"}));
  EXPECT_EQ(read_propose_request(parse({"multisig-propose", "--id=-7", "-tT", "-a", "+7", "-d", ""})),
            (ProposeRequest{"-7", "T", 7, ""}));
  EXPECT_EQ(read_approve_request(parse({"multisig-approve", "-o", "Director_A", "-i", "P1"})),
            (ApproveRequest{"P1", "Director_A"}));
  EXPECT_EQ(read_audit_log_request(parse({"audit-log", "-a", "X"})), (AuditLogRequest{"X", 25000000}));
  EXPECT_EQ(read_audit_log_request(parse({"audit-log", "-a", "X", "--amount", "18446744073709551615"})),
            (AuditLogRequest{"X", 18446744073709551615ull}));
  EXPECT_EQ(read_verify_request(parse({"verify", "-r", "r.json", "-d", "doc"})),
            (VerifyRequest{"r.json", {"doc", std::nullopt}, std::nullopt}));
  EXPECT_EQ(read_verify_request(parse({"verify", "--file", "-", "--record", "r", "--public-key", "k.pub"})),
            (VerifyRequest{"r", {"", "-"}, "k.pub"}));
}

}  // namespace
}  // namespace tessaline
