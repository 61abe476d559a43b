#include "grammar.h"

#include <stdexcept>

namespace tessaline {
namespace {

using cmdline::OptionSpec;
using cmdline::ValueKind;

OptionSpec text(std::string long_name, char short_name, std::string value_name,
                std::optional<std::string> default_value) {
  const bool required = !default_value.has_value();
  return OptionSpec{std::move(long_name), short_name, std::move(value_name), ValueKind::Text,
                    required, std::move(default_value), "", {}};
}

OptionSpec file_option(std::string conflicting) {
  return OptionSpec{"file", 0, "PATH", ValueKind::Text, false, std::nullopt,
                    "Read the bytes of this file instead ('-' for standard input)", {std::move(conflicting)}};
}

OptionSpec json_option() {
  return OptionSpec{"json", 0, "", ValueKind::Flag, false, std::nullopt,
                    "Print the whole record as one JSON line, to keep for verify", {}};
}

OptionSpec amount(char short_name, std::string default_value) {
  return OptionSpec{"amount", short_name, "AMOUNT", ValueKind::UnsignedInt, false,
                    std::move(default_value), "", {}};
}

}  // namespace

const cmdline::Grammar& command_grammar() {
  static const cmdline::Grammar grammar{
      "Tessaline Digital Notary, Legal Evidence Spine & RFC 3161 TSA (13-in-1, DocuSign & DigiCert Killer)",
      {
          {"status", "Display digital notary state, TSA parameters, and Merkle audit spine telemetry", {}, "", {}},
          {"sign",
           "Sign document or contract with legally binding digital certificate (DocuSign Killer)",
           {text("document", 'd', "DOCUMENT", "COMMERCIAL_SERVICE_LEVEL_AGREEMENT"), file_option("document"),
            json_option()},
           "", {}},
          {"timestamp",
           "Issue RFC 3161 hardware-synced cryptographic timestamp token (DigiCert Killer)",
           {text("payload", 'p', "PAYLOAD", "ELECTRONIC_RECORDS_BSA_SECTION_63"), file_option("payload"),
            json_option()},
           "", {}},
          {"bundle",
           "Issue combined Courtroom Section 63 BSA evidence bundle (Signature + RFC 3161 TSA)",
           {text("payload", 'p', "PAYLOAD", "COURT_AFFIDAVIT_EVIDENCE_RECORD"), file_option("payload"),
            json_option()},
           "", {}},
          {"multisig-propose",
           "Propose a corporate board resolution or spending policy (Gnosis Safe Killer)",
           {text("id", 'i', "ID", std::nullopt), text("title", 't', "TITLE", std::nullopt),
            amount('a', "100000000"), text("dest", 'd', "DEST", "ACC_TREASURY_ESCROW")},
           "", {}},
          {"multisig-approve",
           "Approve a multi-sig proposal with an officer signature",
           {text("id", 'i', "ID", std::nullopt), text("officer", 'o', "OFFICER", std::nullopt)},
           "", {}},
          {"audit-log",
           "Append banking transaction or KYC event to RBI DPDP immutable Merkle ledger",
           {text("account", 'a', "ACCOUNT", std::nullopt), amount(0, "25000000")},
           "", {}},
          {"demo", "Run comprehensive human-verifiable demonstration across all 13 notary sub-engines", {}, "", {}},
          {"mcp", "Launch Stdio JSON-RPC 2.0 AI MCP Bridge", {}, "", {}},
          {"verify",
           "Verify a document against a stored seal, timestamp token or evidence bundle",
           {OptionSpec{"record", 'r', "PATH", ValueKind::Text, true, std::nullopt,
                       "The stored record, as printed with --json ('-' for standard input)", {}},
            OptionSpec{"document", 'd', "DOCUMENT", ValueKind::Text, false, std::nullopt,
                       "The document's text", {}},
            OptionSpec{"file", 0, "PATH", ValueKind::Text, false, std::nullopt,
                       "The document's file ('-' for standard input)", {"document"}}},
           "Exit status: 0 when the record matches the document (\"Verification: OK\"); 3 when it "
           "does not (\"Verification: FAILED\" and what differs); 1 when the record cannot be read. "
           "A record checks only under the root labels it was made with.",
           {"document", "file"}},
      }};
  return grammar;
}

Cli to_cli(const cmdline::Parsed& p) {
  if (!p.command) return Cli{};
  const std::string& word = command_grammar().commands.at(*p.command).name;
  if (word == "status") return Cli{command::Status{}};
  const auto optional_text = [&](std::string_view name) {
    return p.has(name) ? std::optional<std::string>(p.text(name)) : std::nullopt;
  };
  if (word == "sign") return Cli{command::Sign{p.text("document"), optional_text("file"), p.has("json")}};
  if (word == "timestamp") {
    return Cli{command::Timestamp{p.text("payload"), optional_text("file"), p.has("json")}};
  }
  if (word == "bundle") return Cli{command::Bundle{p.text("payload"), optional_text("file"), p.has("json")}};
  if (word == "multisig-propose") {
    return Cli{command::MultisigPropose{p.text("id"), p.text("title"), p.number("amount"), p.text("dest")}};
  }
  if (word == "multisig-approve") return Cli{command::MultisigApprove{p.text("id"), p.text("officer")}};
  if (word == "audit-log") return Cli{command::AuditLog{p.text("account"), p.number("amount")}};
  if (word == "demo") return Cli{command::Demo{}};
  if (word == "mcp") return Cli{command::Mcp{}};
  if (word == "verify") {
    return Cli{command::Verify{p.text("record"), optional_text("document"), optional_text("file")}};
  }
  throw std::logic_error("command word without a handler: " + word);
}

}  // namespace tessaline
