// A table-driven command-line parser. The grammar (commands, their options,
// value names, defaults) is data handed in; out comes a parse result, a help
// text, or a finished usage-error text. It knows nothing of any program.
//
// Syntax: an optional command word, then its options in any order. A value
// follows its option as the next argument or attached ("--id=P1", "-iP1",
// "-i=P1"); a separate argument beginning with "-" (other than "-" itself) is
// never taken as a value. Each option may be given once. "-h"/"--help" and the
// "help" command word print help. Usage errors end with the usage line and a
// pointer to --help, and suggest a close name ("tip:") when there is one.
// Every argument must be UTF-8, but for the values of options marked
// any_bytes; one that is not is a usage error, which names the option when
// the argument is an option's value.
//
// Reserved: a grammar may not name a command "help", nor an option "help" or
// 'h': those always mean help, whatever the grammar says.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cmdline {

enum class ValueKind {
  Flag,          // takes no value
  Text,          // any UTF-8 text, possibly empty
  UnsignedInt,   // decimal digits with an optional "+", 0 to 2^64-1
};

struct OptionSpec {
  std::string long_name;       // without the dashes
  char short_name = 0;         // 0 when there is none
  std::string value_name;      // shown in angle brackets; empty for flags
  ValueKind kind = ValueKind::Text;
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;            // may be empty
  std::vector<std::string> conflicts_with;  // long names of options it excludes
  bool any_bytes = false;      // the value may be any bytes, not only UTF-8 (a path where paths are bytes)
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<OptionSpec> options;
  std::string after_help;      // extra paragraph at the end of the help; may be empty
  std::vector<std::string> one_required;  // long names of options of which one must be given
  // The long name of an option that, when given, lifts the requirements
  // above (required options and one_required); empty for none.
  std::string unless;
};

struct Grammar {
  std::string about;
  std::vector<CommandSpec> commands;  // in help order
  // Long names of options that may also come before the command word (in
  // their long form only), as if they followed it. Each is an option of the
  // commands that take it and only theirs: before a command that does not
  // take it, or with no command word, it is refused like any unknown option.
  // Shown in the help of the commands that take it, not in the top level's.
  std::vector<std::string> leading_options;
};

struct Parsed {
  std::optional<std::size_t> command;  // index into Grammar::commands; none = no command word
  std::map<std::string, std::string, std::less<>> texts;            // given or default
  std::map<std::string, std::uint64_t, std::less<>> numbers;        // given or default
  std::set<std::string, std::less<>> given;                          // options on the line

  bool has(std::string_view long_name) const { return given.contains(long_name); }
  // The value of a Text option (text) or an UnsignedInt option (number) that
  // was given or has a default. Any other name (unknown to the command, a
  // flag, the other kind, neither given nor defaulted) throws std::out_of_range.
  const std::string& text(std::string_view long_name) const;
  std::uint64_t number(std::string_view long_name) const;
};

struct Help {
  std::string text;  // for standard output, ends with a line feed
};

struct UsageError {
  std::string text;  // for standard error, ends with a line feed
};

using Outcome = std::variant<Parsed, Help, UsageError>;

// args excludes the program path; program is the name shown in usage lines.
// Never throws for any arguments; a grammar whose UnsignedInt default is not
// a number throws std::logic_error when that default is used.
Outcome parse(const Grammar& grammar, std::string_view program, std::span<const std::string> args);

// A usage error of the command that was parsed ("error: <message>", its
// usage line and the pointer to its help), for a rule the program checks
// after parsing, such as one that depends on a setting.
UsageError usage_error(const Grammar& grammar, std::string_view program, const Parsed& parsed,
                       std::string_view message);

// The file name part of a program path ("/usr/bin/x" and "C:\\bin\\x.exe" give
// "x" and "x.exe").
std::string program_name_from_path(std::string_view path);

}  // namespace cmdline
