/*
 * Describes the whole command line as data: one row per command, holding its grammar, the handler
 * to run, and what it needs of the store, the signing key and the authority. Small builders make
 * the option specs that rows() puts together. command_table() adds the shared store and
 * signing-key options to the rows that take them, then command_grammar() copies the finished
 * grammars out for the parser. After a parse, chosen_command() turns the parser's command index
 * back into a row, so both lists must keep the same order. Both are built once, on first use.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <iterator>

#include "bridge/bridge_command.h"
#include "commands/board_commands.h"
#include "commands/demo.h"
#include "commands/evidence_commands.h"
#include "commands/keygen_command.h"
#include "commands/ledger_commands.h"
#include "commands/log_commands.h"
#include "commands/store_copy.h"
#include "commands/verify_command.h"
#include "orsellan/board_approvals.h"
#include "server/serve_command.h"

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

// A path option: its value is named PATH, and is bytes where paths are.
OptionSpec path(OptionSpec option) {
  // Whatever value name the caller set is overwritten here, so an option that wants another name
  // must set it after this call, as store_location() does.
  option.value_name = "PATH";
  option.any_bytes = kPathsAreBytes;
  return option;
}

// A store's location: a path, or a server's URI.
OptionSpec store_location(std::string long_name, std::string help) {
  // Required, unlike the --store setting that store_option() describes: store-copy has no fallback
  // for either end of the copy. Going through path() gives the value the same byte rule as a file
  // name.
  OptionSpec option = path({.long_name = std::move(long_name), .required = true, .help = std::move(help)});
  // This has to follow path(), which has just set the name to PATH; set any earlier, STORE would
  // be lost and the help would not show that a server's URI is accepted too.
  option.value_name = "STORE";
  return option;
}

// A text option; required when it has no default.
OptionSpec text(std::string long_name, char short_name, std::string value_name,
                std::optional<std::string> default_value, std::string help) {
  // One argument decides both fields, so an option cannot be required and have a default at once.
  // With std::nullopt, as for the proposal's --id, the option must be given; with
  // "ACC_TREASURY_ESCROW", as for --dest, it may be left out.
  const bool required = !default_value.has_value();
  // C++ accepts designated initializers only in the order the struct declares its members, so a
  // field added to any of these specs must go in at its declared place. Fields left out keep the
  // defaults of OptionSpec.
  return {.long_name = std::move(long_name),
          .short_name = short_name,
          .value_name = std::move(value_name),
          .required = required,
          .default_value = std::move(default_value),
          .help = std::move(help)};
}

// A switch that takes no value, so there is no value name to set. Callers pass a letter where the
// switch has a short form, as 'q' for quiet, and 0 where it has just the long one, as for json and
// force.
OptionSpec flag(std::string long_name, char short_name, std::string help) {
  return {.long_name = std::move(long_name), .short_name = short_name, .kind = ValueKind::Flag, .help = std::move(help)};
}

// The conflict is declared on this side, against the text option named by the caller: the content
// comes either from --document or --payload, or from a file, and giving both is a contradiction
// the parser can refuse before a handler runs.
OptionSpec file_option(std::string conflicting) {
  return path({.long_name = "file",
               .help = "Read the bytes of this file instead ('-' for standard input)",
               .conflicts_with = {std::move(conflicting)}});
}

OptionSpec json_option() { return flag("json", 0, "Print the whole record as one JSON line, to keep for verify"); }

// The log's signing key, for the commands that sign checkpoints.
OptionSpec log_key_option() {
  // The same long name has two roles. Here, for checkpoint, prove and serve, it is the private key
  // that signs; in verify and audit-verify it is the verifier key from PATH.pub, and those rows
  // therefore spell out their own option. Do not share this builder with them, or their help would
  // ask for the secret key.
  return path({.long_name = "log-key",
               .help = "Sign checkpoints with the log key at PATH (see keygen --log) [env: TESSALINE_LOG_KEY]"});
}

OptionSpec quiet_option() { return flag("quiet", 'q', "Draw no progress line on a terminal during long work"); }

// The default is passed as text, in the form a user would type it, although the kind is a number.
// Since a default is demanded of the caller, the option is not marked required. Both uses count
// whole rupees.
OptionSpec amount(char short_name, std::string default_value, std::string help) {
  return {.long_name = "amount",
          .short_name = short_name,
          .value_name = "AMOUNT",
          .kind = ValueKind::UnsignedInt,
          .default_value = std::move(default_value),
          .help = std::move(help)};
}

// Options shared by sign, timestamp and bundle, which differ in the name and default of their
// text. The default is a placeholder: when a store is set, missing_document() in cli.cpp refuses a
// run that relies on it. For that, the row's placeholder_option must repeat the text_option given
// here. The name is upper-cased there by plain letter arithmetic ("document" becomes DOCUMENT), so
// it must consist of the letters a to z, with no hyphen.
std::vector<OptionSpec> evidence_options(std::string text_option, char short_name, std::string value_name,
                                         std::string default_text, std::string help) {
  // text_option is copied here and not moved, because its name is needed once more for the
  // conflict of --file below.
  std::vector<OptionSpec> options{
      text(text_option, short_name, std::move(value_name), std::move(default_text), std::move(help))};
  // The last use of text_option, so it may be moved now. Were this line placed before the list
  // above, the text option would be built from a moved-from name.
  options.push_back(file_option(std::move(text_option)));
  options.push_back(json_option());
  options.push_back(path({.long_name = "output",
                          .short_name = 'o',
                          .help = "Write the record's JSON line to this file instead of printing"}));
  options.push_back(flag("force", 0, "Let --output replace a file that is already there"));
  options.push_back(quiet_option());
  return options;
}

// The authority's identity, for the commands that make standard tokens.
std::vector<OptionSpec> authority_options() {
  // Neither option is marked required, since the settings may also come from the environment and
  // not every command insists on them. The row's authority function decides: under Needed,
  // open_authority() fails when no key is found; under WhenGiven, the command goes on without an
  // authority.
  return {path({.long_name = "tsa-key",
                .help = "The time-stamping private key (PKCS#8 PEM: ECDSA P-256 or P-384, RSA 2048-4096) that "
                        "signs standard tokens [env: TESSALINE_TSA_KEY]"}),
          path({.long_name = "tsa-cert",
                .help = "Its certificate chain (PEM: the authority's certificate first, then its intermediates) "
                        "[env: TESSALINE_TSA_CERT]"})};
}

// Appends more behind options and keeps the order within each. Both lists are taken by value, so
// callers can hand over temporaries or move a list in, and the strings of more are moved instead
// of copied.
std::vector<OptionSpec> with(std::vector<OptionSpec> options, std::vector<OptionSpec> more) {
  for (OptionSpec& option : more) options.push_back(std::move(option));
  return options;
}

// The timestamp command has three forms: a JSON record of a payload or file, a standard reply for
// the same input (--rfc3161), and an answer to a ready-made request (--query). The conflicts keep
// them apart: --query excludes the payload, the file and both other output choices, while
// --rfc3161 excludes just --json, as it still needs a payload or file. A new input or output
// option has to be weighed against each form.
std::vector<OptionSpec> timestamp_options() {
  std::vector<OptionSpec> options = evidence_options("payload", 'p', "PAYLOAD", "ELECTRONIC_RECORDS_BSA_SECTION_63",
                                                     "The text to stamp, as its UTF-8 bytes");
  options.push_back(path({.long_name = "query",
                          .help = "Answer this RFC 3161 request (DER, as 'openssl ts -query' writes it; '-' for "
                                  "standard input) with a standard reply written to --output",
                          .conflicts_with = {"payload", "file", "json", "rfc3161"}}));
  OptionSpec rfc3161 = flag("rfc3161", 0,
                            "Write a standard RFC 3161 reply for the payload or file to --output instead of the "
                            "JSON record");
  // Set after the call because flag() has no parameter for conflicts. The clash with --query is
  // declared on that option, so it is not repeated here.
  rfc3161.conflicts_with = {"json"};
  options.push_back(std::move(rfc3161));
  return with(std::move(options), authority_options());
}

// Commands that end with success or an error have status 0 when they succeed.
orsellan::Result<int> status_of(const orsellan::Result<void>& result) {
  // The handler of demo yields no status of its own, while a row's run must return one. An error
  // is passed on unchanged, and run_cli() then prints it and exits with 1; success becomes 0.
  if (!result) return std::unexpected(result.error());
  return 0;
}

std::vector<OptionSpec> verify_options() {
  // A run checks either one record or a list: --check excludes --record, --document, --file,
  // --query and --proof, as each line of the list names its own record and document. The rule that
  // a document or file must be given is not here but in the verify row, as one_required, and is
  // lifted there by unless = "check". Change the two places together.
  return {path({.long_name = "record",
                .short_name = 'r',
                .required = true,
                .help = "The stored record, as printed with --json ('-' for standard input)"}),
          {.long_name = "document", .short_name = 'd', .value_name = "DOCUMENT", .help = "The document's text"},
          path({.long_name = "file",
                .help = "The document's file ('-' for standard input)",
                .conflicts_with = {"document"}}),
          path({.long_name = "public-key",
                .help = "Check the record's attestation with this public key instead of its seals (no root labels "
                        "needed); a file of several keys is a keyring, and the key the record names is used"}),
          path({.long_name = "check",
                .help = "Check every '<record path> <document path>' line of this list ('-' for standard input)",
                .conflicts_with = {"record", "document", "file", "query"}}),
          path({.long_name = "tsa-ca",
                .help = "The roots a standard time-stamp token (an RFC 3161 reply or token, DER) must chain to "
                        "(PEM)"}),
          path({.long_name = "tsa-chain",
                .help = "Certificates a standard token's chain may be built from, not trusted themselves (PEM: "
                        "the authority's and its intermediates, for a token that does not carry them)"}),
          path({.long_name = "query",
                .help = "The RFC 3161 request the standard token answers: its nonce and imprint must match"}),
          path({.long_name = "proof",
                .help = "Also check the record's proof of inclusion in the log (see prove), with the log's "
                        "verifier key --log-key; the record is then tied to the document by its digest alone",
                .conflicts_with = {"check"}}),
          path({.long_name = "log-key", .help = "The log's verifier key (PATH.pub of keygen --log) for --proof"}),
          flag("quiet", 'q', "With --check, print only the failures"),
          flag("json", 0, "Print one JSON verdict per record")};
}

// These numbers restate the contract of run_cli() for users and scripts, so the text has to change
// with the handler. With --check an unreadable line outranks a mismatch: a list with one
// unreadable record and one that does not match ends with 1, not 3. Status 2 is not mentioned, as
// it belongs to a rejected command line, before the command runs.
constexpr const char* kVerifyAfterHelp =
    "Exit status: 0 when the record matches the document (\"Verification: OK\"); 3 when it "
    "does not (\"Verification: FAILED\" and what differs); 1 when the record cannot be read. With "
    "--check, every line is checked: 1 when a line's files could not be read, else 3 when a record "
    "did not match. "
    "A record's seals check only under the root labels it was made with; its attestation checks "
    "with the public key alone.";

constexpr const char* kTimestampAfterHelp =
    "Standard tokens (--query, --rfc3161) are DER replies that 'openssl ts -verify' and code-signing tools "
    "check; they need the authority's key and certificate. A refused request gets a rejection reply and "
    "status 1.";

constexpr const char* kKeygenAfterHelp =
    "Keep the private key secret: give it to --signing-key to attest every record made, and the "
    "public key to whoever checks them (verify --public-key, or the openssl command). An existing "
    "file is never replaced.";

constexpr const char* kAuditVerifyAfterHelp =
    "Exit status: 0 when every entry is chained to the one before it and matches its hash (\"Audit chain "
    "intact\"); 3 at the first entry that does not (\"Audit chain BROKEN\" and what differs); 1 when the "
    "store cannot be read. With a store, the log's tree is rebuilt from every record and compared with the "
    "kept one (\"Log intact\", or \"Log BROKEN at leaf <i>\" and what differs, status 3), and with --since "
    "today's tree must extend the older checkpoint.";

constexpr const char* kCheckpointAfterHelp =
    "The tree is rebuilt from every record first, and must extend the newest kept checkpoint: a broken or "
    "rewritten log is not signed. The checkpoint is a signed note (C2SP tlog-checkpoint): the log's name, its "
    "size and its root. Keep "
    "one: audit-verify --since proves later that the log only grew from it. Go's golang.org/x/mod/sumdb/note "
    "checks it with the verifier key keygen --log printed.";

constexpr const char* kProveAfterHelp =
    "A record's proof is a C2SP tlog-proof against the newest kept checkpoint, or a new one when a log key "
    "is given; verify --proof checks it with no store and no secret. With --since, the proof that the log "
    "extends the older checkpoint.";

constexpr const char* kServeAfterHelp =
    "Clients POST an RFC 3161 request (application/timestamp-query) to http://ADDR:PORT/ and get the reply "
    "(application/timestamp-reply); GET /certchain gives the authority's certificates, /health its state as "
    "JSON, /metrics its counts for Prometheus, /checkpoint the newest checkpoint of the store's log. With a "
    "store every token is kept before its reply is sent. "
    "One line per request on standard error: time, peer, method, path, status, serial, bytes, microseconds. "
    "SIGTERM, SIGINT or Ctrl+C stop it after the requests in flight are answered.";

constexpr const char* kStoreCopyAfterHelp =
    "STORE is an SQLite file or a postgresql:// URI. The target must hold no records yet. Every token's and "
    "seal's signature and the whole audit chain are checked on the way; the first fault refuses the copy "
    "and leaves the target as it was.";

// The settings a row's store and record rules make it take, accepted before or
// after the command word, and shown in the help of the commands that take them.
OptionSpec store_option() {
  // The long name is also a key elsewhere: open_store(), files_in_use() and missing_document()
  // look up "store", and command_grammar() lists it among the leading options. Renaming it here
  // alone would break those lookups.
  return path({.long_name = "store",
               .help = "Keep state in the evidence store at PATH, an SQLite file that commands keeping records "
                       "create on first use, or on the server a postgresql:// URI names [env: TESSALINE_NOTARY_STORE]"});
}

OptionSpec signing_key_option() {
  // As with the store, "signing-key" is repeated in open_signing_key(), files_in_use() and the
  // leading options, and must stay the same in all of them.
  return path({.long_name = "signing-key",
               .help = "Attest every record made with the ECDSA P-256 private key at PATH (see keygen) "
                       "[env: TESSALINE_NOTARY_SIGNING_KEY]"});
}

// "one of Director_A, ... or Director_E", from the board's registry.
std::string officer_help() {
  std::string list = orsellan::director_list();
  // Turns the registry's "X, Y and Z" into "X, Y or Z": the last " and " is found and its five
  // characters are replaced. Searching from the end leaves an earlier " and " alone. The list must
  // contain one, because otherwise rfind gives npos and replace throws std::out_of_range while the
  // table is being built, which would stop every command and not just this one.
  list.replace(list.rfind(" and "), 5, " or ");
  return "The approving director, exactly as named: one of " + list;
}

// The about texts are the program's own wording, kept as they have always
// been printed ("Merkle" though the ledger is a linear chain).
std::vector<CommandRow> rows() {
  // Each row also steers what run_cli() prepares before calling run. With store set to None,
  // open_store() gives no store; makes_records lets the signing key be loaded; authority, where
  // set, says whether a key and certificate are needed. Fields a row leaves out take the defaults
  // of CommandRow. The lambdas capture nothing: a command gets its input from Parsed and its
  // engines from RunContext. keygen and store-copy are None because they name their files through
  // their own options.
  return {
      {.grammar = {.name = "status",
                   .about = "Display digital notary state, TSA parameters, and Merkle audit spine telemetry"},
       .run = [](const Parsed&, RunContext& c) { return run_status(c); },
       .store = StoreUse::Reads},
      {.grammar = {.name = "sign",
                   .about = "Sign document or contract with legally binding digital certificate (DocuSign Killer)",
                   .options = evidence_options("document", 'd', "DOCUMENT", "COMMERCIAL_SERVICE_LEVEL_AGREEMENT",
                                               "The document's text to seal, as its UTF-8 bytes")},
       .run = [](const Parsed& p, RunContext& c) { return run_sign(read_evidence_request(p, "document"), c); },
       .makes_records = true,
       .placeholder_option = "document"},
      {.grammar = {.name = "timestamp",
                   .about = "Issue RFC 3161 hardware-synced cryptographic timestamp token (DigiCert Killer)",
                   .options = timestamp_options(),
                   .after_help = kTimestampAfterHelp},
       .run = [](const Parsed& p, RunContext& c) { return run_timestamp(read_timestamp_request(p), c); },
       .makes_records = true,
       .authority = [](const Parsed& p) {
         // The condition covers both tests, as || binds tighter than the conditional operator.
         // Either form of standard token needs the authority, and a run without one fails before
         // the store is opened. A plain JSON timestamp answers None, so open_authority() returns
         // before it reads any key or certificate, and a bad one cannot stop it.
         return p.has("query") || p.has("rfc3161") ? AuthorityUse::Needed : AuthorityUse::None;
       },
       .placeholder_option = "payload"},
      {.grammar = {.name = "bundle",
                   .about = "Issue combined Courtroom Section 63 BSA evidence bundle (Signature + RFC 3161 TSA)",
                   .options = with(evidence_options("payload", 'p', "PAYLOAD", "COURT_AFFIDAVIT_EVIDENCE_RECORD",
                                                    "The document's text to seal and stamp, as its UTF-8 bytes"),
                                   authority_options())},
       .run = [](const Parsed& p, RunContext& c) { return run_bundle(read_evidence_request(p, "payload"), c); },
       .makes_records = true,
       .authority = [](const Parsed&) { return AuthorityUse::WhenGiven; },
       .placeholder_option = "payload"},
      {.grammar = {.name = "multisig-propose",
                   .about = "Propose a corporate board resolution or spending policy (Gnosis Safe Killer)",
                   .options = {text("id", 'i', "ID", std::nullopt, "The proposal's identifier"),
                               text("title", 't', "TITLE", std::nullopt, "What the board is asked to approve"),
                               amount('a', "100000000", "The amount to spend, in whole rupees"),
                               text("dest", 'd', "DEST", "ACC_TREASURY_ESCROW", "The account the amount goes to")}},
       .run = [](const Parsed& p, RunContext& c) { return run_propose(read_propose_request(p), c); }},
      {.grammar = {.name = "multisig-approve",
                   .about = "Approve a multi-sig proposal with an officer signature",
                   .options = {text("id", 'i', "ID", std::nullopt, "The proposal to approve"),
                               text("officer", 'o', "OFFICER", std::nullopt, officer_help())}},
       .run = [](const Parsed& p, RunContext& c) { return run_approve(read_approve_request(p), c); }},
      {.grammar = {.name = "multisig-status",
                   .about = "Show a board proposal, who approved it and when, and whether it has executed",
                   .options = {text("id", 'i', "ID", std::nullopt, "The proposal to show")}},
       .run = [](const Parsed& p, RunContext& c) { return run_proposal_status(read_status_request(p), c); },
       .store = StoreUse::Reads},
      {.grammar = {.name = "audit-log",
                   .about = "Append banking transaction or KYC event to RBI DPDP immutable Merkle ledger",
                   .options = {text("account", 'a', "ACCOUNT", std::nullopt, "The account the transfer is booked to"),
                               amount(0, "25000000", "The transfer's amount, in whole rupees")}},
       .run = [](const Parsed& p, RunContext& c) { return run_audit_log(read_audit_log_request(p), c); }},
      {.grammar = {.name = "audit-verify",
                   .about = "Check the whole audit ledger, entry by entry, from the first to the newest",
                   .options = {quiet_option(),
                               path({.long_name = "since",
                                     .help = "Also check that the store's log extends this older checkpoint "
                                             "(one that checkpoint printed), signed by the key of --log-key"}),
                               path({.long_name = "log-key",
                                     .help = "The log's verifier key (PATH.pub of keygen --log), which must have "
                                             "signed the --since checkpoint"})},
                   .after_help = kAuditVerifyAfterHelp},
       .run = [](const Parsed& p, RunContext& c) { return run_audit_verify(read_audit_verify_request(p), c); },
       .store = StoreUse::Reads},
      {.grammar = {.name = "checkpoint",
                   .about = "Sign the store's log as it is now, keep the checkpoint, and print it",
                   .options = {log_key_option()},
                   .after_help = kCheckpointAfterHelp},
       .run = [](const Parsed& p, RunContext& c) {
         // An option not given is passed on as nullopt, which run_checkpoint() can tell apart from
         // a path that was given but is empty. The row is marked Reads even though a checkpoint is
         // kept: in open_store() that choice just leaves options.create false, since a log to sign
         // must already exist.
         return run_checkpoint(p.has("log-key") ? std::optional(p.text("log-key")) : std::nullopt, c);
       },
       .store = StoreUse::Reads},
      {.grammar = {.name = "prove",
                   .about = "Print the proof that a record is in the store's log, or that the log extends an "
                            "older checkpoint",
                   .options = {path({.long_name = "record",
                                     .short_name = 'r',
                                     .help = "The record (a seal's or a token's, as printed with --json, or a "
                                             "standard token) to prove"}),
                               path({.long_name = "since",
                                     .help = "Prove instead that the log extends this older checkpoint",
                                     .conflicts_with = {"record"}}),
                               log_key_option()},
                   .after_help = kProveAfterHelp,
                   .one_required = {"record", "since"}},
       .run = [](const Parsed& p, RunContext& c) { return run_prove(read_prove_request(p), c); },
       .store = StoreUse::Reads},
      {.grammar = {.name = "demo",
                   .about = "Run comprehensive human-verifiable demonstration across all 13 notary sub-engines"},
       .run = [](const Parsed&, RunContext& c) { return status_of(run_demo(c.spine)); },
       .store = StoreUse::None},
      {.grammar = {.name = "mcp", .about = "Launch Stdio JSON-RPC 2.0 AI MCP Bridge", .options = authority_options()},
       .run = [](const Parsed&, RunContext& c) { return run_bridge(c); },
       .makes_records = true,
       .authority = [](const Parsed&) { return AuthorityUse::WhenGiven; }},
      {.grammar = {.name = "serve",
                   .about = "Serve RFC 3161 time-stamp requests over HTTP as the authority, keeping every token in "
                            "the store when one is given",
                   .options = with({{.long_name = "listen",
                                     .value_name = "ADDR:PORT",
                                     .default_value = "127.0.0.1:3161",
                                     .help = "The address to listen on (IPv4, or IPv6 in brackets); port 0 takes any "
                                             "free one"},
                                    {.long_name = "ntp",
                                     .value_name = "HOST[:PORT],...",
                                     .help = "Check the clock against these NTP servers at start and every --ntp-interval, "
                                             "refusing with timeNotAvailable while it is off by more than the "
                                             "tokens' accuracy [env: TESSALINE_TSA_NTP]"},
                                    {.long_name = "ntp-interval",
                                     .value_name = "SECONDS",
                                     .kind = cmdline::ValueKind::UnsignedInt,
                                     .default_value = "60",
                                     .help = "Time between clock checks (1 to 3600)"},
                                    log_key_option(),
                                    {.long_name = "checkpoint-interval",
                                     .value_name = "SECONDS",
                                     .kind = cmdline::ValueKind::UnsignedInt,
                                     .default_value = "60",
                                     .help = "Time between checkpoints of the store's log, signed with --log-key "
                                             "when it grew, and served at GET /checkpoint (1 to 3600)"},
                                    {.long_name = "connections",
                                     .value_name = "N",
                                     .kind = cmdline::ValueKind::UnsignedInt,
                                     .default_value = "64",
                                     .help = "Connections served at once (1 to 4096)"},
                                    {.long_name = "timeout",
                                     .value_name = "SECONDS",
                                     .kind = cmdline::ValueKind::UnsignedInt,
                                     .default_value = "10",
                                     .help = "Time a client has to send a request's headers, and then its body "
                                             "(1 to 3600)"},
                                    {.long_name = "idle-timeout",
                                     .value_name = "SECONDS",
                                     .kind = cmdline::ValueKind::UnsignedInt,
                                     .default_value = "15",
                                     .help = "Time a kept-alive connection may wait for its next request (1 to 3600)"}},
                                   authority_options()),
                   .after_help = kServeAfterHelp},
       .run = [](const Parsed& p, RunContext& c) { return run_serve(read_serve_request(p), c); },
       .authority = [](const Parsed&) { return AuthorityUse::Needed; }},
      {.grammar = {.name = "verify",
                   .about = "Verify a document against a stored seal, timestamp token or evidence bundle",
                   .options = verify_options(),
                   .after_help = kVerifyAfterHelp,
                   .one_required = {"document", "file"},
                   .unless = "check"},
       .run = [](const Parsed& p, RunContext& c) { return run_verify(read_verify_request(p), c); },
       .store = StoreUse::Reads},
      {.grammar = {.name = "keygen",
                   .about = "Make an ECDSA P-256 key pair that attests records: PATH (private) and PATH.pub (public); "
                            "with --log, a log's Ed25519 key",
                   .options = {path({.long_name = "out",
                                     .required = true,
                                     .help = "The private key's file; the public key goes to PATH.pub"}),
                               {.long_name = "csr",
                                .value_name = "SUBJECT",
                                .help = "Also write PATH.csr: a certificate request for a time-stamping "
                                        "certificate, to send to a certification authority (SUBJECT such as "
                                        "'C=DE, O=Example, CN=Example TSA')"},
                               {.long_name = "self-signed",
                                .value_name = "SUBJECT",
                                .help = "Also write PATH.crt: a self-signed time-stamping certificate for trying "
                                        "standard tokens out, marked test only"},
                               {.long_name = "log",
                                .value_name = "NAME",
                                .help = "Make a log key instead: an Ed25519 key that signs the checkpoints of the "
                                        "log NAME (such as example.com/notary-log), and PATH.pub its verifier key",
                                .conflicts_with = {"csr", "self-signed"}}},
                   .after_help = kKeygenAfterHelp},
       .run = [](const Parsed& p, RunContext& c) { return run_keygen(read_keygen_request(p), c); },
       .store = StoreUse::None},
      {.grammar = {.name = "store-copy",
                   .about = "Copy one evidence store's records into an empty store, checking each",
                   .options = {store_location("from", "The store to copy"),
                               store_location("to", "The empty store to copy into")},
                   .after_help = kStoreCopyAfterHelp},
       .run = [](const Parsed& p, RunContext& c) { return run_store_copy(read_store_copy_request(p), c); },
       .store = StoreUse::None},
  };
}

}  // namespace

// The table and its grammar are built on first use and never destroyed: a run
// reads them until it ends, and freeing their hundreds of strings at exit
// would only slow every command's end.
const std::vector<CommandRow>& command_table() {
  // The lambda runs once, when the first caller gets here, and initialization of a local static is
  // thread-safe. Nothing called by rows() may call command_table() or command_grammar(), since
  // entering the same initialization again is undefined behaviour. Callers keep references into
  // the vector, so it must not be changed after this.
  static const auto* table = new std::vector<CommandRow>([] {
    std::vector<CommandRow> table = rows();
    // By reference, so that the options land in the table's own rows; a loop over copies would
    // lose them.
    for (CommandRow& row : table) {
      // Adding the shared options here keeps the help in step with what the command does. demo and
      // keygen, being None, do not list --store, and open_store() returns no store for them even
      // when the settings name one. A row must not declare a "store" option itself, or it would
      // have two.
      if (row.store != StoreUse::None) row.grammar.options.push_back(store_option());
      // The same flag makes open_signing_key() load the key, so a command lists --signing-key
      // exactly when a given key would be used.
      if (row.makes_records) row.grammar.options.push_back(signing_key_option());
    }
    return table;
  }());
  return *table;
}

const cmdline::Grammar& command_grammar() {
  // Building this first calls command_table(), which returns with the shared options already
  // added, so the copies taken here are complete. The grammar is a separate copy: a change to a
  // row after this point would not reach the parser.
  static const auto* grammar = new cmdline::Grammar([] {
    // The leading options are named by their long names, which must match those set in
    // store_option() and signing_key_option().
    cmdline::Grammar g{
        .about = "Tessaline Digital Notary, Legal Evidence Spine & RFC 3161 TSA (13-in-1, DocuSign & DigiCert Killer)",
        .leading_options = {"store", "signing-key"}};
    // transform keeps the order and skips nothing, so command i of the grammar is row i of the
    // table. chosen_command() relies on this; sorting or filtering the commands here would make it
    // run the wrong handler.
    std::ranges::transform(command_table(), std::back_inserter(g.commands),
                           [](const CommandRow& row) { return row.grammar; });
    return g;
  }());
  return *grammar;
}

const CommandRow& chosen_command(const cmdline::Parsed& parsed) {
  // The index counts from 0 in the order of rows(): 0 is status, 1 is sign, 2 is timestamp. at()
  // throws on an index past the end where [] would read beyond the vector.
  if (parsed.command) return command_table().at(*parsed.command);
  // A command line without a command word runs demo. Its row has store None, so a bare run leaves
  // a configured store unopened. The row is found by name and not by position, so rows can be
  // added or reordered freely.
  const auto demo = std::ranges::find(command_table(), std::string("demo"),
                                      [](const CommandRow& row) { return row.grammar.name; });
  // Dereferenced without a test against end(), so the table must keep a row named exactly "demo".
  // Renaming that command means changing the search above as well.
  return *demo;
}

}  // namespace tessaline
