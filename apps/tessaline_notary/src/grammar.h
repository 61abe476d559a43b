// The program's command grammar and the parsed command line it yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cmdline/cmdline.h"

namespace tessaline {

inline constexpr const char* kProgramName = "tessaline-notary";

namespace command {
struct Status {};
// The document of sign, timestamp and bundle: the option's text, or the
// bytes of a file ("-": standard input) when --file was given.
struct Sign {
  std::string document;
  std::optional<std::string> file;
  bool json = false;
};
struct Timestamp {
  std::string payload;
  std::optional<std::string> file;
  bool json = false;
};
struct Bundle {
  std::string payload;
  std::optional<std::string> file;
  bool json = false;
};
struct MultisigPropose {
  std::string id;
  std::string title;
  std::uint64_t amount = 0;
  std::string dest;
};
struct MultisigApprove {
  std::string id;
  std::string officer;
};
struct AuditLog {
  std::string account;
  std::uint64_t amount = 0;
};
struct Demo {};
struct Mcp {};
struct Verify {
  std::string record;
  std::optional<std::string> document;
  std::optional<std::string> file;
};
}  // namespace command

using CliCommand = std::variant<command::Status, command::Sign, command::Timestamp, command::Bundle,
                                command::MultisigPropose, command::MultisigApprove,
                                command::AuditLog, command::Demo, command::Mcp, command::Verify>;

struct Cli {
  std::optional<CliCommand> command;  // none when no command word was given
};

const cmdline::Grammar& command_grammar();

// Turns a successful parse into the command and its fields, defaults filled.
Cli to_cli(const cmdline::Parsed& parsed);

}  // namespace tessaline
