// The command table: one row per command, holding the command's grammar (its
// word, about text and options) and how it runs: how its fields are read from
// a parse, and the handler it calls. Help lists the commands in table order.
// Adding a command is adding one row and one handler.
#pragma once

#include <vector>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

inline constexpr const char* kProgramName = "tessaline-notary";

// Reads the command's fields from the parse and runs its handler; on success,
// the exit status (0, or 3 for a check that found a mismatch).
using CommandRun = orsellan::Result<int> (*)(const cmdline::Parsed& parsed, RunContext& context);

// What a command does with an evidence store when one is given.
enum class StoreUse {
  None,   // never touches one (the demonstration)
  Reads,  // reads an existing one, and never makes one at a mistyped path
  Keeps,  // keeps what it makes there, making the store on first use
};

// Whether a run loads the time-stamping authority's key and certificate.
enum class AuthorityUse {
  None,       // never: the settings are not read
  WhenGiven,  // when the settings name them (a bundle then carries a standard token)
  Needed,     // always: the run makes standard tokens, and fails without them
};
using AuthorityRule = AuthorityUse (*)(const cmdline::Parsed& parsed);

struct CommandRow {
  cmdline::CommandSpec grammar;
  CommandRun run;
  StoreUse store = StoreUse::Keeps;
  bool makes_records = false;  // loads the signing key, when one is given
  AuthorityRule authority = nullptr;  // none: AuthorityUse::None
  // The option of a document with a built-in placeholder text (sign's
  // "document"): with a store, it or --file must be given, since a store
  // never keeps a record of the placeholder.
  const char* placeholder_option = nullptr;
};

const std::vector<CommandRow>& command_table();

// The table's grammar, for the parser; commands[i] is command_table()[i].
const cmdline::Grammar& command_grammar();

// The row a parse chose; the demonstration's when no command word was given.
const CommandRow& chosen_command(const cmdline::Parsed& parsed);

}  // namespace tessaline
