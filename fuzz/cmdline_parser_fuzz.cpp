// Any argument vector (the input split at NUL bytes) against the program's own
// grammar: the parser never crashes, and every outcome is a parse the front
// end can turn into a command (every option the command's handler reads has
// its value), a help text, or a usage error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_table.h"
#include "cmdline/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));

  const auto outcome = cmdline::parse(tessaline::command_grammar(), "tessaline-notary", args);
  if (const auto* parsed = std::get_if<cmdline::Parsed>(&outcome)) {
    for (const cmdline::OptionSpec& option : tessaline::chosen_command(*parsed).grammar.options) {
      if (option.kind == cmdline::ValueKind::Flag || !(option.default_value || parsed->has(option.long_name))) {
        continue;
      }
      if (option.kind == cmdline::ValueKind::UnsignedInt) {
        (void)parsed->number(option.long_name);
      } else {
        (void)parsed->text(option.long_name);
      }
    }
  } else if (const auto* help = std::get_if<cmdline::Help>(&outcome)) {
    if (help->text.empty() || help->text.back() != '\n') std::abort();
  } else {
    const auto& error = std::get<cmdline::UsageError>(outcome).text;
    if (!error.starts_with("error: ") || !error.ends_with("For more information, try '--help'.\n")) std::abort();
  }
  return 0;
}
