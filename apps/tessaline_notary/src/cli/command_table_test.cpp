// The command table's tests: its rows in help order, and for every command
// word the fields its handler reads from a parse. The parse cases are keyed
// by command word, and a row without any fails, so that a command added to
// the table comes with cases here.
#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/board_commands.h"
#include "commands/evidence_commands.h"
#include "commands/keygen_command.h"
#include "commands/ledger_commands.h"
#include "commands/log_commands.h"
#include "commands/store_copy.h"
#include "commands/verify_command.h"
#include "server/serve_command.h"

namespace tessaline {
namespace {

// Parses with the table's own grammar, as the program does. This returns a value, so it can't use
// an ASSERT macro, which needs a void function. A usage error is therefore recorded with
// ADD_FAILURE, and the caller carries on with an empty Parsed.
const cmdline::Parsed parse(const std::vector<std::string>& args) {
  const cmdline::Outcome outcome = cmdline::parse(command_grammar(), kProgramName, args);
  if (const auto* usage = std::get_if<cmdline::UsageError>(&outcome)) ADD_FAILURE() << usage->text;
  const auto* parsed = std::get_if<cmdline::Parsed>(&outcome);
  return parsed != nullptr ? *parsed : cmdline::Parsed{};
}

// Goes through chosen_command, so a parse without a command word gives the demonstration's name.
// The case with empty arguments is keyed "demo" for that reason.
std::string word(const cmdline::Parsed& p) { return chosen_command(p).grammar.name; }

// What a handler must find in one parse.
using Check = std::function<void(const cmdline::Parsed&)>;

// The request a command's reader makes of the parse.
template <class Request>
Check reads(Request (*read)(const cmdline::Parsed&), Request expected) {
  // The reader and the expected request are captured by value because the Check outlives this
  // call: parse_cases() keeps it in a static map. Comparing whole requests means a field the case
  // doesn't mention must still hold its default.
  return [read, expected](const cmdline::Parsed& p) { EXPECT_EQ(read(p), expected); };
}

// One reader serves several commands, so the case must also pass the name of the option that holds
// the text: "document" for sign, "payload" for bundle.
Check reads_evidence(std::string text_option, EvidenceRequest expected) {
  return
      [text_option, expected](const cmdline::Parsed& p) { EXPECT_EQ(read_evidence_request(p, text_option), expected); };
}

// For the rows that read the parse themselves (a flag, a path) or only the
// settings every command takes: the options given, with their values ("" for
// a flag).
Check gives(std::map<std::string, std::string> options) {
  // Compares the complete map, so an option too many fails just as a missing one does. For
  // "audit-verify --quiet", p.given holds "quiet" and p.texts has no entry for it, which gives
  // {"quiet": ""}. An empty expected map states that nothing counts as given when the user typed
  // no options.
  return [options](const cmdline::Parsed& p) {
    std::map<std::string, std::string> given;
    for (const std::string& name : p.given) {
      const auto value = p.texts.find(name);
      given[name] = value != p.texts.end() ? value->second : "";
    }
    EXPECT_EQ(given, options);
  };
}

// The arguments leave out the program's name, which parse() passes separately.
struct ParseCase {
  std::vector<std::string> args;
  Check check;
};

// Builds the request by position: text and file, then json, force, output path and quiet. The sign
// case with "-o r.json --force -q" spells out the last three; here they stay at false, none and
// false. Reordering the fields of EvidenceRequest means reordering these values as well.
EvidenceRequest evidence(std::string text, std::optional<std::string> file = std::nullopt, bool json = false) {
  return EvidenceRequest{{std::move(text), std::move(file)}, json, false, std::nullopt, false};
}

// Keyed by the command word the arguments choose.
const std::multimap<std::string, ParseCase>& parse_cases() {
  // A multimap, since a command may have several cases. They pin defaults as well as spellings:
  // plain "serve" must give 64, 10, 15 and 60. They also hold edge values: "--document=" is an
  // empty text and not the default, "--id=-7" takes a value that starts with a hyphen, "-a +7"
  // reads as 7, and 18446744073709551615 is the largest unsigned 64-bit amount.
  static const std::multimap<std::string, ParseCase> cases = {
      {"status", {{"status"}, gives({})}},
      {"status", {{"--store=s.db", "status"}, gives({{"store", "s.db"}})}},
      {"sign", {{"sign"}, reads_evidence("document", evidence("COMMERCIAL_SERVICE_LEVEL_AGREEMENT"))}},
      {"sign", {{"sign", "--document="}, reads_evidence("document", evidence(""))}},
      {"sign",
       {{"sign", "--file", "-", "--json"},
        reads_evidence("document", evidence("COMMERCIAL_SERVICE_LEVEL_AGREEMENT", "-", true))}},
      {"sign",
       {{"sign", "-o", "r.json", "--force", "-q"},
        reads_evidence(
            "document",
            EvidenceRequest{{"COMMERCIAL_SERVICE_LEVEL_AGREEMENT", std::nullopt}, false, true, "r.json", true})}},
      {"timestamp",
       {{"timestamp"},
        reads(read_timestamp_request, TimestampRequest{evidence("ELECTRONIC_RECORDS_BSA_SECTION_63")})}},
      {"timestamp",
       {{"timestamp", "-pX", "--json"},
        reads(read_timestamp_request, TimestampRequest{evidence("X", std::nullopt, true)})}},
      {"timestamp",
       {{"timestamp", "--query", "q.tsq", "-o", "r.tsr", "--tsa-key", "k", "--tsa-cert", "c.pem"},
        reads(read_timestamp_request,
              TimestampRequest{EvidenceRequest{{"ELECTRONIC_RECORDS_BSA_SECTION_63", std::nullopt}, false, false,
                                               "r.tsr", false},
                               "q.tsq", false})}},
      {"timestamp",
       {{"timestamp", "--file", "d.pdf", "--rfc3161", "-o", "-"},
        reads(read_timestamp_request,
              TimestampRequest{EvidenceRequest{{"ELECTRONIC_RECORDS_BSA_SECTION_63", "d.pdf"}, false, false, "-",
                                               false},
                               std::nullopt, true})}},
      {"bundle", {{"bundle"}, reads_evidence("payload", evidence("COURT_AFFIDAVIT_EVIDENCE_RECORD"))}},
      {"bundle",
       {{"bundle", "--file=a b.pdf"},
        reads_evidence("payload", evidence("COURT_AFFIDAVIT_EVIDENCE_RECORD", "a b.pdf"))}},
      {"multisig-propose",
       {{"multisig-propose", "-i", "P1", "-t", "T"},
        reads(read_propose_request, ProposeRequest{"P1", "T", 100000000, "ACC_TREASURY_ESCROW"})}},
      {"multisig-propose",
       {{"multisig-propose", "--id=-7", "-tT", "-a", "+7", "-d", ""},
        reads(read_propose_request, ProposeRequest{"-7", "T", 7, ""})}},
      {"multisig-approve",
       {{"multisig-approve", "-o", "Director_A", "-i", "P1"},
        reads(read_approve_request, ApproveRequest{"P1", "Director_A"})}},
      {"multisig-status", {{"multisig-status", "-iP1"}, reads(read_status_request, StatusRequest{"P1"})}},
      {"audit-log", {{"audit-log", "-a", "X"}, reads(read_audit_log_request, AuditLogRequest{"X", 25000000})}},
      {"audit-log",
       {{"audit-log", "-a", "X", "--amount", "18446744073709551615"},
        reads(read_audit_log_request, AuditLogRequest{"X", 18446744073709551615ull})}},
      {"audit-verify", {{"audit-verify"}, gives({})}},
      {"audit-verify", {{"audit-verify", "--quiet"}, gives({{"quiet", ""}})}},
      // No command word is the demonstration.
      {"demo", {{}, gives({})}},
      {"demo", {{"demo"}, gives({})}},
      {"mcp", {{"mcp"}, gives({})}},
      {"mcp",
       {{"mcp", "--signing-key", "k.pem", "--store", "e.db"}, gives({{"signing-key", "k.pem"}, {"store", "e.db"}})}},
      {"mcp", {{"mcp", "--tsa-key=k", "--tsa-cert=c"}, gives({{"tsa-key", "k"}, {"tsa-cert", "c"}})}},
      {"verify",
       {{"verify", "-r", "r.json", "-d", "doc"},
        reads(read_verify_request, VerifyRequest{"r.json", {"doc", std::nullopt}, std::nullopt})}},
      {"verify",
       {{"verify", "--file", "-", "--record", "r", "--public-key", "k.pub"},
        reads(read_verify_request, VerifyRequest{"r", {"", "-"}, "k.pub"})}},
      {"verify",
       {{"verify", "--check", "-", "-q", "--json"},
        reads(read_verify_request,
              VerifyRequest{"", {"", std::nullopt}, std::nullopt, "-", std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, true, true})}},
      {"verify",
       {{"verify", "-r", "r.tsr", "--file", "d", "--tsa-ca", "root.pem", "--tsa-chain", "tsa.pem", "--query", "q.tsq"},
        reads(read_verify_request, VerifyRequest{"r.tsr", {"", "d"}, std::nullopt, std::nullopt, "root.pem", "tsa.pem",
                                                 "q.tsq", std::nullopt, std::nullopt, false, false})}},
      {"verify",
       {{"verify", "-r", "r.json", "--file", "d", "--proof", "r.tlog-proof", "--log-key", "log.pub"},
        reads(read_verify_request, VerifyRequest{"r.json", {"", "d"}, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, "r.tlog-proof", "log.pub", false, false})}},
      {"serve", {{"serve"}, reads(read_serve_request, ServeRequest{"127.0.0.1:3161", std::nullopt, 64, 10, 15, 60})}},
      {"serve",
       {{"serve", "--listen", "[::1]:0", "--ntp", "a,b:1230", "--connections", "8", "--timeout", "2", "--idle-timeout",
         "3", "--ntp-interval", "5", "--store", "e.db"},
        reads(read_serve_request, ServeRequest{"[::1]:0", "a,b:1230", 8, 2, 3, 5})}},
      {"keygen", {{"keygen", "--out", "k"}, reads(read_keygen_request, KeygenRequest{"k"})}},
      {"keygen",
       {{"keygen", "--out", "k", "--csr", "CN=A, O=B", "--self-signed=CN=T"},
        reads(read_keygen_request, KeygenRequest{"k", "CN=A, O=B", "CN=T"})}},
      {"keygen",
       {{"keygen", "--out", "log.key", "--log", "example.com/log"},
        reads(read_keygen_request, KeygenRequest{"log.key", std::nullopt, std::nullopt, "example.com/log"})}},
      {"checkpoint", {{"checkpoint", "--log-key", "log.key"}, gives({{"log-key", "log.key"}})}},
      {"prove",
       {{"prove", "-r", "r.json", "--log-key=k"},
        reads(read_prove_request, ProveRequest{"r.json", std::nullopt, "k"})}},
      {"prove", {{"prove", "--since", "old.cp"}, reads(read_prove_request, ProveRequest{std::nullopt, "old.cp"})}},
      {"audit-verify",
       {{"audit-verify", "--since", "old.cp", "--log-key", "log.pub"},
        reads(read_audit_verify_request, AuditVerifyRequest{false, "old.cp", "log.pub"})}},
      {"store-copy",
       {{"store-copy", "--from", "a.db", "--to", "postgresql://notary@db/evidence"},
        reads(read_store_copy_request, StoreCopyRequest{"a.db", "postgresql://notary@db/evidence"})}},
      {"store-copy",
       {{"store-copy", "--to=b.db", "--from=-a.db"},
        reads(read_store_copy_request, StoreCopyRequest{"-a.db", "b.db"})}},
  };
  return cases;
}

TEST(CommandTable, EveryRowIsItsGrammarsCommandInHelpOrder) {
  // A new row needs its word here at the same position, because the comparison below goes by
  // index.
  const std::vector<std::string> expected = {
      "status",    "sign",         "timestamp", "bundle", "multisig-propose", "multisig-approve", "multisig-status",
      "audit-log", "audit-verify", "checkpoint", "prove", "demo", "mcp", "serve", "verify", "keygen", "store-copy"};
  // Both sizes are asserted before the loop, so a missing or extra row stops the test with a plain
  // count mismatch before at(i) can throw.
  ASSERT_EQ(command_table().size(), expected.size());
  ASSERT_EQ(command_grammar().commands.size(), command_table().size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(command_table().at(i).grammar.name, expected[i]);
    // The same index must name the same command in the grammar and in the table. If the two
    // drifted apart, a parse could be paired with another command's handler.
    EXPECT_EQ(command_grammar().commands.at(i).name, expected[i]);
  }
}

TEST(CommandTable, EveryCommandWordHasParseCases) {
  // EXPECT rather than ASSERT, so one run names every command that lacks a case.
  for (const CommandRow& row : command_table()) {
    EXPECT_TRUE(parse_cases().contains(row.grammar.name))
        << "command '" << row.grammar.name << "' has no parse case in parse_cases()";
  }
}

TEST(CommandTable, EachParseChoosesItsCommandAndReadsItsFields) {
  // The map's key is itself an expectation: it is compared with the command the parse chose, and
  // then the case's own check looks at the fields.
  for (const auto& [command, c] : parse_cases()) {
    std::string line;
    // Joined without quoting, so the argument "--file=a b.pdf" shows up in the trace with a bare
    // space.
    for (const std::string& arg : c.args) line += " " + arg;
    // The trace lasts until the end of the iteration, so failures raised inside parse() and
    // c.check() are labelled with the command line too.
    SCOPED_TRACE("tessaline-notary" + line);
    const cmdline::Parsed p = parse(c.args);
    EXPECT_EQ(word(p), command);
    c.check(p);
  }
}

// The descriptions are used beyond the help text: shell_files.cpp puts them in the manual page and
// the completion scripts, where an empty one would leave an entry with no explanation.
TEST(CommandTable, EveryOptionHasADescription) {
  for (const CommandRow& row : command_table()) {
    for (const cmdline::OptionSpec& option : row.grammar.options) {
      EXPECT_FALSE(option.help.empty()) << row.grammar.name << " --" << option.long_name;
    }
  }
}

// The store and the signing key are options of the commands that use them
// alone, before or after the command word; any other command refuses them as
// it refuses any unknown option.
TEST(CommandTable, StoreAndSigningKeyOnlyWhereTheyAreUsed) {
  // Stated by hand and not read from the table, so giving a command one of these options, or
  // taking it away, fails here until this list is changed too. Only demo, keygen and store-copy
  // take neither.
  const std::map<std::string, std::pair<bool, bool>> takes = {
      // command word: {--store, --signing-key}
      {"status", {true, false}},         {"sign", {true, true}},          {"timestamp", {true, true}},
      {"bundle", {true, true}},          {"multisig-propose", {true, false}}, {"multisig-approve", {true, false}},
      {"multisig-status", {true, false}}, {"audit-log", {true, false}},     {"audit-verify", {true, false}},
      {"checkpoint", {true, false}},     {"prove", {true, false}},
      {"demo", {false, false}},          {"mcp", {true, true}},           {"serve", {true, false}},
      {"verify", {true, false}},
      {"keygen", {false, false}},        {"store-copy", {false, false}},
  };
  // With equal sizes, and with each row's name looked up in the loop, the list can hold no command
  // that the table lacks, as long as the table's names are distinct.
  ASSERT_EQ(takes.size(), command_table().size());
  for (const CommandRow& row : command_table()) {
    const std::string& name = row.grammar.name;
    ASSERT_TRUE(takes.contains(name)) << name;
    // A line the command accepts without either option.
    const std::vector<std::string> base = parse_cases().find(name)->second.args;
    for (const auto& [option, taken] : {std::pair{std::string("store"), takes.at(name).first},
                                        std::pair{std::string("signing-key"), takes.at(name).second}}) {
      // Builds the same line twice, with the option at the end and at the front. A base of just
      // "status" gives "status --store x" and "--store x status".
      std::vector<std::string> after = base, before{"--" + option, "x"};
      after.insert(after.end(), {"--" + option, "x"});
      before.insert(before.end(), base.begin(), base.end());
      for (const auto& args : {after, before}) {
        std::string line;
        for (const std::string& arg : args) line += " " + arg;
        SCOPED_TRACE("tessaline-notary" + line);
        const cmdline::Outcome outcome = cmdline::parse(command_grammar(), kProgramName, args);
        if (taken) {
          // The text after << is evaluated only when the assertion fails, so std::get for the
          // usage error doesn't throw on a successful parse.
          ASSERT_TRUE(std::holds_alternative<cmdline::Parsed>(outcome)) << std::get<cmdline::UsageError>(outcome).text;
          // Checks that "x" was taken as the option's value. With the option in front, it could
          // otherwise be mistaken for the command word.
          EXPECT_EQ(std::get<cmdline::Parsed>(outcome).text(option), "x");
        } else {
          // Must be an ASSERT: the next statement calls std::get for the usage error, which throws
          // if the parse succeeded. A failure here ends the whole test, so later rows go unchecked
          // in that run.
          ASSERT_TRUE(std::holds_alternative<cmdline::UsageError>(outcome));
          // Compares just the start of the message, so whatever follows the first line, such as
          // usage text, may change freely. For the store option that start is "error: unexpected
          // argument '--store' found" and a newline.
          EXPECT_TRUE(std::get<cmdline::UsageError>(outcome).text.starts_with("error: unexpected argument '--" +
                                                                             option + "' found\n"))
              << std::get<cmdline::UsageError>(outcome).text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessaline
