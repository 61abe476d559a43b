/*
 * Turns the command grammar into the text of a manual page and of completion scripts for bash,
 * zsh, fish and PowerShell, so commands and options are described in one place. shell_files() runs
 * one generator per format and returns names with contents; it writes nothing to disk. The
 * generators share the helpers at the top, which decide how an option is described, whether it
 * takes a value and whether that value is a file name, while each format has its own quoting. They
 * keep no state and don't depend on one another's order. The manual's description, environment and
 * exit status sections are written by hand and must be kept in step with the program.
 */
#include "cli/shell_files.h"

#include <algorithm>

#include "cli/command_table.h"

namespace tessaline {
namespace {

using cmdline::CommandSpec;
using cmdline::Grammar;
using cmdline::OptionSpec;
using cmdline::ValueKind;

// "help" is not a row of the command table, so the generators add it separately, most of them with
// this text.
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. Doubling backslashes depends on this to finish. The searched text must not
// be empty, since an empty one is found at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An option's description with its default, as help shows it.
std::string description(const OptionSpec& o) {
  std::string text = o.help;
  // The help text "Port" with the default "80" becomes "Port [default: 80]". Without help text the
  // separating space is left out.
  if (o.default_value) text += (text.empty() ? "" : " ") + ("[default: " + *o.default_value + "]");
  return text;
}

// Any kind other than Flag counts as taking a value, so a new kind without a value has to be
// excluded here.
bool takes_value(const OptionSpec& o) { return o.kind != ValueKind::Flag; }

// Values that name a file (a path, or a store that may be one) complete as file names.
bool names_file(const OptionSpec& o) { return o.value_name == "PATH" || o.value_name == "STORE"; }

// The options that may come before the command word, as the commands taking them define them.
std::vector<OptionSpec> leading_options(const Grammar& g) {
  // The grammar holds just the names of these options, so the details are looked up among the
  // commands. The first command that defines a name supplies its short form and description, and
  // the break keeps the option from being listed once per command. A name that no command defines
  // is left out.
  std::vector<OptionSpec> found;
  for (const std::string& name : g.leading_options) {
    for (const CommandSpec& c : g.commands) {
      const auto o = std::ranges::find(c.options, name, &OptionSpec::long_name);
      if (o != c.options.end()) {
        found.push_back(*o);
        break;
      }
    }
  }
  return found;
}

// The option's words: "--long", then "-s" when it has a short form.
std::vector<std::string> spellings(const OptionSpec& o) {
  std::vector<std::string> words{"--" + o.long_name};
  // A short name of 0 means there is none. The std::string is needed because adding a char to the
  // literal "-" would move a pointer, not append.
  if (o.short_name != 0) words.push_back(std::string("-") + o.short_name);
  return words;
}

// The commands' option lists don't carry --help, so with_help() appends this one. zsh_option()
// recognises it by its long name and gives it a form of its own.
const OptionSpec kHelpOption{.long_name = "help", .short_name = 'h', .kind = ValueKind::Flag, .help = "Print help"};

// Takes the list by value, so appending help leaves the grammar's own list unchanged.
std::vector<OptionSpec> with_help(std::vector<OptionSpec> options) {
  options.push_back(kHelpOption);
  return options;
}

// ---- manual page (man(7)) ----------------------------------------------------

// Text for a troff text line: backslashes and hyphens escaped, and a leading
// "\&" so that no line can start as a request ("." or "'").
std::string troff(std::string_view text) {
  // manual_page() cuts exactly these two characters off again where a text continues a line, so
  // the prefix and that substr(2) belong together.
  std::string out = "\\&";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// After .TP, the first line is the tag and the next is the indented text. An option -i, --id with
// the value name ID gets a tag that shows "-i, --id" in bold and "ID" in italics; without a short
// name the tag starts at the long one.
std::string manual_option(const OptionSpec& o) {
  std::string tag;
  if (o.short_name != 0) tag += "\\fB" + troff(std::string("-") + o.short_name) + "\\fR, ";
  tag += "\\fB" + troff("--" + o.long_name) + "\\fR";
  if (takes_value(o)) tag += " \\fI" + troff(o.value_name) + "\\fR";
  return ".TP\n" + tag + "\n" + troff(description(o)) + "\n";
}

std::string manual_page(const Grammar& g, std::string_view version) {
  const std::string program = kProgramName;
  std::string out = ".\\\" The manual page of " + program + ", made from its command table.\n";
  // The empty third argument is the date. Leaving it out of the page means the same grammar and
  // version give the same text.
  out += ".TH " + troff("TESSALINE-NOTARY") + " 1 \"\" \"" + troff(program + " " + std::string(version)) +
         "\" \"User Commands\"\n";
  // Option names and defaults are words to type: never hyphenated, never stretched.
  out += ".nh\n.ad l\n";
  // The name, "\-" and a one-line description is the form that manual index tools read. The
  // description continues the line, so it needs no guard against being taken for a request, and
  // substr(2) drops the "\&".
  out += ".SH NAME\n" + troff(program) + " \\- " + troff(g.about).substr(2) + "\n";
  // .RI alternates roman and italic and sets its arguments without spaces between them, so the
  // brackets stay upright around an italic word.
  out += ".SH SYNOPSIS\n.B " + troff(program) + "\n.RI [ COMMAND ]\n.RI [ OPTIONS ]\n";
  out += ".SH DESCRIPTION\n" +
         troff("Makes and checks legal-evidence records on one machine: keyed document seals, serial-numbered "
               "timestamp tokens, court evidence bundles, a 3-of-5 board approval workflow, a hash-chained audit "
               "ledger, and a JSON-RPC 2.0 bridge for AI assistant hosts. One command runs per invocation; "
               "without a command word the program runs its demonstration. Every command prints its help with "
               "-h or --help, as does help followed by the command word.") +
         "\n";
  out += ".SH COMMANDS\n";
  for (const CommandSpec& c : g.commands) {
    out += ".SS " + troff(c.name) + "\n" + troff(c.about) + "\n";
    for (const OptionSpec& o : with_help(c.options)) out += manual_option(o);
    // .PP ends the indentation that the last option's .TP began. Without it, this text would read
    // as part of that option's description.
    if (!c.after_help.empty()) out += ".PP\n" + troff(c.after_help) + "\n";
  }
  out += ".SS help\n" + troff(kHelpCommandAbout) + "\n";
  out += ".SH ENVIRONMENT\n";
  // Not derived from the grammar: a new environment variable needs a row here.
  const std::pair<const char*, const char*> settings[] = {
      {"TESSALINE_NOTARY_ROOT_LABEL", "The secret from which the notary's sealing key is derived."},
      {"TESSALINE_TSA_ROOT_LABEL", "The secret from which the timestamp authority's key is derived."},
      {"TESSALINE_NOTARY_STORE", "The evidence store's path or postgresql:// URI; --store wins."},
      {"TESSALINE_NOTARY_SIGNING_KEY", "The private key that attests every record made; --signing-key wins."},
      {"TESSALINE_TSA_KEY", "The time-stamping private key of standard tokens; --tsa-key wins."},
      {"TESSALINE_TSA_CERT", "Its certificate chain; --tsa-cert wins."},
      {"TESSALINE_TSA_POLICY", "The policy object identifier every standard token names."},
      {"TESSALINE_TSA_ACCURACY_MS", "The accuracy every standard token states, in milliseconds."},
  };
  for (const auto& [name, meaning] : settings) out += ".TP\n.B " + troff(name) + "\n" + troff(meaning) + "\n";
  out += ".PP\n" +
         troff("Unset root labels mean the built-in development keys, which prove nothing: set both for real use. "
               "A variable that is set but empty is refused. No value is ever printed.") +
         "\n";
  out += ".SH EXIT STATUS\n";
  const std::pair<const char*, const char*> statuses[] = {
      {"0", "The command completed, or help was shown."},
      {"1", "The command failed; the reason is on standard error."},
      {"2", "The command line was rejected; the reason and the usage line are on standard error."},
      {"3", "A check ran and found a mismatch (verify, audit-verify)."},
  };
  for (const auto& [status, meaning] : statuses) out += ".TP\n.B " + troff(status) + "\n" + troff(meaning) + "\n";
  // This line doesn't pass through troff(), so its hyphen is escaped by hand.
  out += ".SH SEE ALSO\n.BR openssl\\-ts (1)\n";
  return out;
}

// ---- bash --------------------------------------------------------------------

std::string joined(const std::vector<std::string>& words, std::string_view between) {
  // The separator depends on whether anything has been written yet, so empty words at the front
  // leave no trace, while a later one would leave two separators side by side.
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : std::string(between)) + w;
  return out;
}

std::vector<std::string> command_words(const Grammar& g) {
  std::vector<std::string> words;
  for (const CommandSpec& c : g.commands) words.push_back(c.name);
  words.push_back("help");
  return words;
}

std::vector<std::string> option_words(const std::vector<OptionSpec>& options) {
  std::vector<std::string> words;
  for (const OptionSpec& o : options) {
    for (std::string& w : spellings(o)) words.push_back(std::move(w));
  }
  return words;
}

// "command:--x|command:-x" patterns for the options whose values match `want`.
std::string value_patterns(const std::string& command, const std::vector<OptionSpec>& options, bool files) {
  // Works for one class at a time: file names when files is true, other values when it is false.
  // For the command "verify" and an option --record, -r with the value name PATH, the first gives
  // "verify:--record|verify:-r". With an empty command the patterns start with the colon. The
  // result is empty when no option fits, which the caller has to allow for.
  std::vector<std::string> patterns;
  for (const OptionSpec& o : options) {
    if (!takes_value(o) || names_file(o) != files) continue;
    for (const std::string& w : spellings(o)) patterns.push_back(command + ":" + w);
  }
  return joined(patterns, "|");
}

std::string bash_completion(const Grammar& g) {
  const std::vector<OptionSpec> leading = leading_options(g);
  std::string out = "# bash completion for tessaline-notary, made from its command table.\n";
  out += "_tessaline_notary() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" command=\"\" i\n";
  out += "    # The command word: the first word that is neither an option nor a leading option's value.\n";
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        case \"${COMP_WORDS[i]}\" in\n";
  // This branch stands before "-*" because the first matching case wins. It skips the word after
  // the option, so that in "--store e.db verify" the store's path is not taken for the command. It
  // relies on leading options taking a value.
  if (!leading.empty()) out += "            " + joined(option_words(leading), "|") + ") ((i++)) ;;\n";
  out += "            -*) ;;\n";
  out += "            *) command=\"${COMP_WORDS[i]}\"; break ;;\n";
  out += "        esac\n    done\n";
  std::vector<std::string> file_patterns, text_patterns;
  // Drops empty pattern lists, which would otherwise leave an empty alternative in the case
  // statement. If nothing remains, the whole branch is left out below, since a branch needs a
  // pattern.
  const auto add = [](std::vector<std::string>& to, std::string patterns) {
    if (!patterns.empty()) to.push_back(std::move(patterns));
  };
  // The empty command name matches the script's state before a command word was found, when
  // "$command:$prev" is for example ":--store".
  add(file_patterns, value_patterns("", leading, true));
  add(text_patterns, value_patterns("", leading, false));
  for (const CommandSpec& c : g.commands) {
    add(file_patterns, value_patterns(c.name, c.options, true));
    add(text_patterns, value_patterns(c.name, c.options, false));
  }
  out += "    case \"$command:$prev\" in\n";
  if (!file_patterns.empty()) {
    out += "        " + joined(file_patterns, "|") + ")\n";
    out += "            COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  }
  if (!text_patterns.empty()) {
    out += "        " + joined(text_patterns, "|") + ")\n";
    // An empty reply ends the completion, so after an option that expects a free text the user
    // isn't offered option words as its value.
    out += "            COMPREPLY=(); return ;;\n";
  }
  out += "    esac\n";
  out += "    local words\n    case \"$command\" in\n";
  std::vector<std::string> top = command_words(g);
  for (std::string& w : option_words(with_help(leading))) top.push_back(std::move(w));
  // Before a command word, the script offers the commands, help, the leading options and --help;
  // after one, just that command's options.
  out += "        \"\") words=\"" + joined(top, " ") + "\" ;;\n";
  for (const CommandSpec& c : g.commands) {
    out += "        " + c.name + ") words=\"" + joined(option_words(with_help(c.options)), " ") + "\" ;;\n";
  }
  out += "        help) words=\"" + joined(command_words(g), " ") + "\" ;;\n";
  out += "        *) words=\"\" ;;\n    esac\n";
  // compgen -W splits the list at white space, so command and option names must not contain any.
  out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
  out += "complete -F _tessaline_notary tessaline-notary\n";
  return out;
}

// ---- zsh ---------------------------------------------------------------------

// Text inside a single-quoted zsh word, within an _arguments "[...]" or a
// _describe "name:description".
std::string zsh_quoted(std::string_view text) {
  // A quote can't be escaped inside single quotes, so it closes the word, adds an escaped quote
  // and opens the word again. Brackets and colons separate the parts of a spec and get a
  // backslash: "[default: 64]" becomes "\[default\: 64\]".
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '\\' || c == '[' || c == ']' || c == ':') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string zsh_option(const OptionSpec& o) {
  // "[description]:VALUE:action", for after the option's names.
  const std::string help = "[" + zsh_quoted(description(o)) + "]";
  // With an empty action zsh still expects a value but offers nothing for it; _files completes
  // paths.
  const std::string value = takes_value(o) ? ":" + zsh_quoted(o.value_name) + ":" + (names_file(o) ? "_files" : "") : "";
  // The "=" after a long name lets the value follow in the same word or in the next one.
  const std::string suffix_long = takes_value(o) ? "=" : "";
  if (o.short_name == 0) return "'--" + o.long_name + suffix_long + help + value + "'";
  const std::string s = std::string("-") + o.short_name, l = "--" + o.long_name;
  // "(- *)" excludes the other options and the arguments, so nothing more is offered once help is
  // on the line.
  if (o.long_name == "help") return "'(- *)'{" + s + "," + l + "}'" + help + "'";
  // For -i, --id with the value name ID this gives '(-i --id)'{-i+,--id=}'[...]:ID:'. The braces
  // stand outside the quotes so that zsh expands them into two specs, and the list in parentheses
  // stops offering either spelling once one is used. The "+" lets the value be attached to the
  // short form or follow it.
  return "'(" + s + " " + l + ")'{" + s + (takes_value(o) ? "+" : "") + "," + l + suffix_long + "}'" + help + value +
         "'";
}

std::string zsh_arguments(const std::vector<OptionSpec>& options, std::string_view indent,
                          const std::vector<std::string>& more) {
  std::vector<std::string> specs;
  for (const OptionSpec& o : with_help(options)) specs.push_back(zsh_option(o));
  for (const std::string& m : more) specs.push_back(m);
  // Each spec gets a line of its own, joined by a backslash and a newline, so the shell reads them
  // as one command.
  return joined(specs, " \\\n" + std::string(indent));
}

std::string zsh_completion(const Grammar& g) {
  std::string out = "#compdef tessaline-notary\n# zsh completion for tessaline-notary, made from its command table.\n\n";
  out += "_tessaline_notary() {\n";
  out += "  local curcontext=\"$curcontext\" state line\n  typeset -A opt_args\n";
  out += "  local -a commands=(\n";
  for (const CommandSpec& c : g.commands) out += "    '" + c.name + ":" + zsh_quoted(c.about) + "'\n";
  out += "    'help:" + zsh_quoted(kHelpCommandAbout) + "'\n  )\n";
  // The first argument sets the state to "commands". The rest set it to "arguments", with the
  // double colon narrowing the words to those after the command, so that the inner _arguments call
  // sees a command line of its own. $line[1] then holds the command word.
  out += "  _arguments -C \\\n    " +
         zsh_arguments(leading_options(g), "    ", {"'1:command:->commands'", "'*::argument:->arguments'"}) +
         " && return\n";
  out += "  case $state in\n    (commands)\n      _describe -t commands command commands ;;\n";
  out += "    (arguments)\n      case $line[1] in\n";
  for (const CommandSpec& c : g.commands) {
    out += "        (" + c.name + ")\n          _arguments \\\n            " + zsh_arguments(c.options, "            ", {}) +
           " ;;\n";
  }
  out += "        (help)\n          _describe -t commands command commands ;;\n";
  out += "      esac ;;\n  esac\n}\n\n";
  // When zsh autoloads the file, the first call runs this body as the function itself, so it must
  // go on to complete. When the file is sourced, it registers the function instead.
  out += "if [ \"$funcstack[1]\" = \"_tessaline_notary\" ]; then\n  _tessaline_notary \"$@\"\nelse\n"
         "  compdef _tessaline_notary tessaline-notary\nfi\n";
  return out;
}

// ---- fish --------------------------------------------------------------------

std::string fish_quoted(std::string_view text) {
  // Backslashes must be doubled first. In the other order, the backslash put before a quote would
  // itself be doubled and the quote would end the word.
  return "'" + replace_all(replace_all(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

std::string fish_option(std::string_view condition, const OptionSpec& o) {
  std::string line = "complete -c tessaline-notary -n " + fish_quoted(condition);
  if (o.short_name != 0) line += std::string(" -s ") + o.short_name;
  line += " -l " + o.long_name;
  // "-r -F" requires a value and brings back file names, which the script turns off for the
  // program with "complete -f". "-x" requires a value and offers no files.
  if (takes_value(o)) line += names_file(o) ? " -r -F" : " -x";
  return line + " -d " + fish_quoted(description(o)) + "\n";
}

std::string fish_completion(const Grammar& g) {
  std::string out = "# fish completion for tessaline-notary, made from its command table.\n";
  out += "complete -c tessaline-notary -f\n";
  for (const CommandSpec& c : g.commands) {
    out += "complete -c tessaline-notary -n __fish_use_subcommand -a " + c.name + " -d " + fish_quoted(c.about) + "\n";
  }
  out += "complete -c tessaline-notary -n __fish_use_subcommand -a help -d " + fish_quoted(kHelpCommandAbout) + "\n";
  // Offered until a command word is present; after that, the command's own options in the loop
  // below apply.
  for (const OptionSpec& o : with_help(leading_options(g))) out += fish_option("__fish_use_subcommand", o);
  for (const CommandSpec& c : g.commands) {
    for (const OptionSpec& o : with_help(c.options)) out += fish_option("__fish_seen_subcommand_from " + c.name, o);
  }
  std::vector<std::string> names;
  for (const CommandSpec& c : g.commands) names.push_back(c.name);
  out += "complete -c tessaline-notary -n '__fish_seen_subcommand_from help' -a " + fish_quoted(joined(names, " ")) +
         "\n";
  return out;
}

// ---- PowerShell --------------------------------------------------------------

std::string ps_quoted(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

// "[ordered]@{ '--id' = '...'; '-i' = '...' }" on one line.
std::string ps_options(const std::vector<OptionSpec>& options) {
  // Both spellings become keys with the same description, so the script can match what was typed
  // by prefix. PowerShell compares these keys without regard to case, so two short options of one
  // command must differ in more than case.
  std::vector<std::string> entries;
  for (const OptionSpec& o : with_help(options)) {
    for (const std::string& w : spellings(o)) entries.push_back(ps_quoted(w) + " = " + ps_quoted(description(o)));
  }
  return "[ordered]@{ " + joined(entries, "; ") + " }";
}

std::string powershell_completion(const Grammar& g) {
  const std::vector<OptionSpec> leading = leading_options(g);
  std::string out = "# PowerShell completion for tessaline-notary, made from its command table.\n";
  out += "# Load it from your profile: . <prefix>/share/tessaline-notary/tessaline-notary.ps1\n";
  out += "Register-ArgumentCompleter -Native -CommandName 'tessaline-notary', 'tessaline-notary.exe' -ScriptBlock {\n";
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  out += "    $commands = [ordered]@{\n";
  for (const CommandSpec& c : g.commands) out += "        " + ps_quoted(c.name) + " = " + ps_quoted(c.about) + "\n";
  out += "        'help' = " + ps_quoted(kHelpCommandAbout) + "\n    }\n";
  out += "    $options = @{\n";
  // The empty key serves the time before a command word, when the script's $command is still ''.
  out += "        '' = " + ps_options(leading) + "\n";
  for (const CommandSpec& c : g.commands) out += "        " + ps_quoted(c.name) + " = " + ps_options(c.options) + "\n";
  // help takes no options here, so its entry is empty and the script offers command names for it.
  out += "        'help' = [ordered]@{}\n    }\n";
  std::vector<std::string> leading_words;
  for (const std::string& w : option_words(leading)) leading_words.push_back(ps_quoted(w));
  out += "    $leading = @(" + joined(leading_words, ", ") + ")\n";
  // A raw string, since this part doesn't depend on the grammar: it reads the $commands, $options
  // and $leading written above. Words that end at or after the cursor are left out of the search,
  // so the one being typed is not taken for the command. With "--store e.db verify", the loop
  // skips the option and its value and stops at verify.
  out += R"(    # The command word: the first word before the cursor that is neither an
    # option nor a leading option's value.
    $command = ''
    $before = @($commandAst.CommandElements | Select-Object -Skip 1 |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition })
    for ($i = 0; $i -lt $before.Count; $i++) {
        $word = $before[$i].ToString()
        if ($leading -contains $word) { $i++; continue }
        if ($word.StartsWith('-')) { continue }
        $command = $word
        break
    }
    if (($command -eq '' -or $command -eq 'help') -and -not $wordToComplete.StartsWith('-')) {
        foreach ($name in $commands.Keys) {
            if ($name.StartsWith($wordToComplete)) {
                [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $commands[$name])
            }
        }
    }
    if ($options.Contains($command)) {
        foreach ($name in $options[$command].Keys) {
            if ($name.StartsWith($wordToComplete)) {
                [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterName', $options[$command][$name])
            }
        }
    }
}
)";
  return out;
}

}  // namespace

// The zsh file's name starts with an underscore because zsh's completion system looks for such
// files in its function path. Just the manual page states the version.
std::vector<ShellFile> shell_files(const cmdline::Grammar& grammar, std::string_view version) {
  return {{"tessaline-notary.1", manual_page(grammar, version)},
          {"tessaline-notary.bash", bash_completion(grammar)},
          {"_tessaline-notary", zsh_completion(grammar)},
          {"tessaline-notary.fish", fish_completion(grammar)},
          {"tessaline-notary.ps1", powershell_completion(grammar)}};
}

}  // namespace tessaline
