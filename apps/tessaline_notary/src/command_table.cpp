/*
 * Defines each command once, as a row that joins its grammar to the function that runs it and to
 * its use of the evidence store. Small builders make the option specs, rows() puts them together
 * and command_table() keeps the result. command_grammar() copies the grammars out in table order,
 * a parse result names a command by its index, and chosen_command() turns that index back into a
 * row. A row's function reads the options it needs into a request, so an option's long name has to
 * match the name its reader asks for.
 */
#include "command_table.h"

#include <algorithm>
#include <iterator>

#include "board_commands.h"
#include "demo.h"
#include "evidence_commands.h"
#include "keygen_command.h"
#include "ledger_commands.h"
#include "mcp_bridge.h"
#include "store_copy.h"
#include "verify_command.h"

namespace tessaline {
namespace {

using cmdline::OptionSpec;
using cmdline::Parsed;
using cmdline::ValueKind;

// Paths are bytes on POSIX, so a path option takes any bytes there; on
// Windows arguments are UTF-16, converted to UTF-8.
#ifdef _WIN32
constexpr bool kPathsAreBytes = false;
#else
constexpr bool kPathsAreBytes = true;
#endif

// A path option has no default value. A short_name of 0 leaves it with its long form only, and
// conflicts lists the long names it cannot be given with.
OptionSpec path(std::string long_name, char short_name, bool required, std::string help,
                std::vector<std::string> conflicts = {}) {
  return OptionSpec{std::move(long_name), short_name, "PATH", ValueKind::Text, required, std::nullopt,
                    std::move(help), std::move(conflicts), kPathsAreBytes};
}

// A store's location: a path, or a server's URI.
OptionSpec store_location(std::string long_name, std::string help) {
  OptionSpec option = path(std::move(long_name), 0, true, std::move(help));
  option.value_name = "STORE";
  return option;
}

// An option without a default is required: multisig-propose passes nullopt for id, which must be
// given, and "ACC_TREASURY_ESCROW" for dest, which may be left out.
OptionSpec text(std::string long_name, char short_name, std::string value_name,
                std::optional<std::string> default_value) {
  const bool required = !default_value.has_value();
  return OptionSpec{std::move(long_name), short_name, std::move(value_name), ValueKind::Text,
                    required, std::move(default_value), "", {}};
}

// The conflict is with the option that carries the text itself, document for sign and payload for
// timestamp and bundle, so a run has a single source for its bytes.
OptionSpec file_option(std::string conflicting) {
  return path("file", 0, false, "Read the bytes of this file instead ('-' for standard input)",
              {std::move(conflicting)});
}

OptionSpec json_option() {
  return OptionSpec{"json", 0, "", ValueKind::Flag, false, std::nullopt,
                    "Print the whole record as one JSON line, to keep for verify", {}};
}

// Shared by the evidence commands and audit-verify; verify builds its own quiet option, because
// there it means printing only the failures.
OptionSpec quiet_option() {
  return OptionSpec{"quiet", 'q', "", ValueKind::Flag, false, std::nullopt,
                    "Draw no progress line on a terminal during long work", {}};
}

// The default is given as text, and read_propose_request takes the value with number(). audit-log
// passes 0 for the short name because its -a is already the account, while multisig-propose uses
// -a for the amount.
OptionSpec amount(char short_name, std::string default_value) {
  return OptionSpec{"amount", short_name, "AMOUNT", ValueKind::UnsignedInt, false,
                    std::move(default_value), "", {}};
}

// These are the options sign, timestamp and bundle have in common, and read_evidence_request reads
// them back by the same names. The text option has a default, so none of them has to be given.
std::vector<OptionSpec> evidence_options(std::string text_option, char short_name, std::string value_name,
                                         std::string default_text) {
  // text_option is copied here and moved from on the next line, so the order matters: the other
  // way round this option could lose its name.
  std::vector<OptionSpec> options{text(text_option, short_name, std::move(value_name), std::move(default_text))};
  options.push_back(file_option(std::move(text_option)));
  options.push_back(json_option());
  options.push_back(path("output", 'o', false,
                         "Write the record's JSON line to this file instead of printing"));
  options.push_back(OptionSpec{"force", 0, "", ValueKind::Flag, false, std::nullopt,
                               "Let --output replace a file that is already there", {}});
  options.push_back(quiet_option());
  return options;
}

// Commands that end with success or an error have status 0 when they succeed.
orsellan::Result<int> status_of(const orsellan::Result<void>& result) {
  if (!result) return std::unexpected(result.error());
  return 0;
}

// With a store the records go through StoreIssuer, without one through MemoryIssuer. Either is
// wrapped in DevelopmentKeyWarning before the bridge gets it, and the last argument tells both the
// wrapper and the bridge whether there is a store. The objects are locals, so they last only as
// long as the run_mcp_bridge call.
orsellan::Result<int> run_bridge(RunContext& c) {
  const Verifier verifier(c.spine.notary, c.spine.tsa);
  const bool notary_default = c.labels.notary_is_development_default;
  const bool tsa_default = c.labels.tsa_is_development_default;
  if (c.store == nullptr) {
    MemoryIssuer issuer(c.spine.notary, c.spine.tsa, c.signing_key);
    DevelopmentKeyWarning warning(issuer, notary_default, tsa_default, false);
    return status_of(run_mcp_bridge(warning, verifier, false));
  }
  StoreIssuer issuer(c.spine.notary, c.spine.tsa, *c.store, c.signing_key);
  DevelopmentKeyWarning warning(issuer, notary_default, tsa_default, true);
  return status_of(run_mcp_bridge(warning, verifier, true));
}

// There are two ways to use verify: one record with its document, given as text or as a file, or a
// list given with --check, whose lines name both. That is why check conflicts with the other
// three, and why the verify row names it apart from document and file.
std::vector<OptionSpec> verify_options() {
  return {path("record", 'r', true, "The stored record, as printed with --json ('-' for standard input)"),
          OptionSpec{"document", 'd', "DOCUMENT", ValueKind::Text, false, std::nullopt, "The document's text", {}},
          path("file", 0, false, "The document's file ('-' for standard input)", {"document"}),
          path("public-key", 0, false,
               "Check the record's attestation with this public key instead of its seals (no root labels needed)"),
          path("check", 0, false,
               "Check every '<record path> <document path>' line of this list ('-' for standard input)",
               {"record", "document", "file"}),
          OptionSpec{"quiet", 'q', "", ValueKind::Flag, false, std::nullopt, "With --check, print only the failures",
                     {}},
          OptionSpec{"json", 0, "", ValueKind::Flag, false, std::nullopt, "Print one JSON verdict per record", {}}};
}

// This is help text only: the status itself comes from run_verify, so a change to the statuses
// there has to be made here too.
constexpr const char* kVerifyAfterHelp =
    "Exit status: 0 when the record matches the document (\"Verification: OK\"); 3 when it "
    "does not (\"Verification: FAILED\" and what differs); 1 when the record cannot be read. "
    "A record's seals check only under the root labels it was made with; its attestation checks "
    "with the public key alone.";

constexpr const char* kKeygenAfterHelp =
    "Keep the private key secret: give it to --signing-key to attest every record made, and the "
    "public key to whoever checks them (verify --public-key, or the openssl command). An existing "
    "file is never replaced.";

constexpr const char* kAuditVerifyAfterHelp =
    "Exit status: 0 when every entry is chained to the one before it and matches its hash (\"Audit chain "
    "intact\"); 3 at the first entry that does not (\"Audit chain BROKEN\" and what differs); 1 when the "
    "store cannot be read.";

constexpr const char* kStoreCopyAfterHelp =
    "STORE is an SQLite file or a postgresql:// URI. The target must hold no records yet. Every token's and "
    "seal's signature and the whole audit chain are checked on the way; the first fault refuses the copy "
    "and leaves the target as it was.";

// Accepted before or after the command word, and shown in every command's help.
std::vector<OptionSpec> global_options() {
  // Both are optional, so a RunContext can come without a store, the case run_bridge tests for.
  return {path("store", 0, false,
               "Keep state in the evidence store at PATH, an SQLite file that commands keeping records "
               "create on first use, or on the server a postgresql:// URI names [env: TESSALINE_NOTARY_STORE]"),
          path("signing-key", 0, false,
               "Attest every record made with the ECDSA P-256 private key at PATH (see keygen) "
               "[env: TESSALINE_NOTARY_SIGNING_KEY]")};
}

// The about texts are the program's own wording, kept as they have always
// been printed ("Merkle" though the ledger is a linear chain).
std::vector<CommandRow> rows() {
  // A row that leaves out its store use takes CommandRow's default. The final true stands on the
  // rows that issue records: sign, timestamp, bundle and mcp. store-copy has StoreUse::None
  // because its two stores are named by --from and --to, not by the global option.
  return {
      {{"status", "Display digital notary state, TSA parameters, and Merkle audit spine telemetry", {}, "", {}},
       [](const Parsed&, RunContext& c) { return run_status(c); }, StoreUse::Reads},
      {{"sign", "Sign document or contract with legally binding digital certificate (DocuSign Killer)",
        evidence_options("document", 'd', "DOCUMENT", "COMMERCIAL_SERVICE_LEVEL_AGREEMENT"), "", {}},
       [](const Parsed& p, RunContext& c) { return run_sign(read_evidence_request(p, "document"), c); },
       StoreUse::Keeps, true},
      {{"timestamp", "Issue RFC 3161 hardware-synced cryptographic timestamp token (DigiCert Killer)",
        evidence_options("payload", 'p', "PAYLOAD", "ELECTRONIC_RECORDS_BSA_SECTION_63"), "", {}},
       [](const Parsed& p, RunContext& c) { return run_timestamp(read_evidence_request(p, "payload"), c); },
       StoreUse::Keeps, true},
      {{"bundle", "Issue combined Courtroom Section 63 BSA evidence bundle (Signature + RFC 3161 TSA)",
        evidence_options("payload", 'p', "PAYLOAD", "COURT_AFFIDAVIT_EVIDENCE_RECORD"), "", {}},
       [](const Parsed& p, RunContext& c) { return run_bundle(read_evidence_request(p, "payload"), c); },
       StoreUse::Keeps, true},
      {{"multisig-propose", "Propose a corporate board resolution or spending policy (Gnosis Safe Killer)",
        {text("id", 'i', "ID", std::nullopt), text("title", 't', "TITLE", std::nullopt), amount('a', "100000000"),
         text("dest", 'd', "DEST", "ACC_TREASURY_ESCROW")},
        "", {}},
       [](const Parsed& p, RunContext& c) { return run_propose(read_propose_request(p), c); }},
      {{"multisig-approve", "Approve a multi-sig proposal with an officer signature",
        {text("id", 'i', "ID", std::nullopt), text("officer", 'o', "OFFICER", std::nullopt)}, "", {}},
       [](const Parsed& p, RunContext& c) { return run_approve(read_approve_request(p), c); }},
      {{"multisig-status", "Show a board proposal, who approved it and when, and whether it has executed",
        {text("id", 'i', "ID", std::nullopt)}, "", {}},
       [](const Parsed& p, RunContext& c) { return run_proposal_status(read_status_request(p), c); },
       StoreUse::Reads},
      {{"audit-log", "Append banking transaction or KYC event to RBI DPDP immutable Merkle ledger",
        {text("account", 'a', "ACCOUNT", std::nullopt), amount(0, "25000000")}, "", {}},
       [](const Parsed& p, RunContext& c) { return run_audit_log(read_audit_log_request(p), c); }},
      {{"audit-verify", "Check the whole audit ledger, entry by entry, from the first to the newest",
        {quiet_option()}, kAuditVerifyAfterHelp, {}},
       [](const Parsed& p, RunContext& c) { return run_audit_verify(p.has("quiet"), c); }, StoreUse::Reads},
      {{"demo", "Run comprehensive human-verifiable demonstration across all 13 notary sub-engines", {}, "", {}},
       [](const Parsed&, RunContext& c) { return status_of(run_demo(c.spine)); }, StoreUse::None},
      {{"mcp", "Launch Stdio JSON-RPC 2.0 AI MCP Bridge", {}, "", {}},
       [](const Parsed&, RunContext& c) { return run_bridge(c); }, StoreUse::Keeps, true},
      {{"verify", "Verify a document against a stored seal, timestamp token or evidence bundle",
        verify_options(), kVerifyAfterHelp, {"document", "file"}, "check"},
       [](const Parsed& p, RunContext& c) { return run_verify(read_verify_request(p), c); }, StoreUse::Reads},
      {{"keygen", "Make an ECDSA P-256 key pair that attests records: PATH (private) and PATH.pub (public)",
        {path("out", 0, true, "The private key's file; the public key goes to PATH.pub")}, kKeygenAfterHelp, {}},
       [](const Parsed& p, RunContext&) { return run_keygen(p.text("out")); }, StoreUse::None},
      {{"store-copy", "Copy one evidence store's records into an empty store, checking each",
        {store_location("from", "The store to copy"), store_location("to", "The empty store to copy into")},
        kStoreCopyAfterHelp, {}},
       [](const Parsed& p, RunContext& c) { return run_store_copy(read_store_copy_request(p), c); }, StoreUse::None},
  };
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  // Built on the first call and kept until the program ends, so references to its rows stay valid.
  static const std::vector<CommandRow> table = rows();
  return table;
}

const cmdline::Grammar& command_grammar() {
  static const cmdline::Grammar grammar = [] {
    cmdline::Grammar g{
        "Tessaline Digital Notary, Legal Evidence Spine & RFC 3161 TSA (13-in-1, DocuSign & DigiCert Killer)", {},
        global_options()};
    // Table order is kept, so a grammar's index in g.commands is also the index of its row;
    // sorting or filtering here would make chosen_command() pick the wrong one.
    std::ranges::transform(command_table(), std::back_inserter(g.commands),
                           [](const CommandRow& row) { return row.grammar; });
    return g;
  }();
  return grammar;
}

const CommandRow& chosen_command(const cmdline::Parsed& parsed) {
  if (parsed.command) return command_table().at(*parsed.command);
  // No command word means the demo, whose function reads nothing from Parsed. It is found by name,
  // so its row may move, but the table must hold a row named demo for the dereference below to be
  // valid.
  const auto demo = std::ranges::find(command_table(), std::string("demo"),
                                      [](const CommandRow& row) { return row.grammar.name; });
  return *demo;
}

}  // namespace tessaline
