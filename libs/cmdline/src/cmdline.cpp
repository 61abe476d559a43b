/*
 * Turns an argument list into a parse result, a help text or a usage error, driven by a Grammar.
 * parse() first moves leading options behind the command word, answers help requests and unknown
 * words itself, and hands the remaining arguments to a CommandParser for that one command. The
 * parser stores each option as it meets it, stops at the first error or help request, and checks
 * conflicts, requirements and defaults only when the line is used up. Command help and command
 * errors both carry the line that usage_line builds, so the two agree.
 */
#include "cmdline/cmdline.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "jaro.h"
#include "utf8/utf8.h"

namespace cmdline {
namespace {

constexpr std::size_t kWrapWidth = 100;
constexpr double kSuggestAbove = 0.7;
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ---- rendering -------------------------------------------------------------

std::string option_display(const OptionSpec& o) {
  std::string s = "--" + o.long_name;
  if (o.kind != ValueKind::Flag) s += " <" + o.value_name + ">";
  return s;
}

bool in_group(const CommandSpec& c, const OptionSpec& o) {
  return std::find(c.one_required.begin(), c.one_required.end(), o.long_name) != c.one_required.end();
}

// "<--document <DOCUMENT>|--file <PATH>>"
std::string group_display(const CommandSpec& c) {
  std::string s = "<";
  for (const OptionSpec& o : c.options) {
    if (!in_group(c, o)) continue;
    // The string already holds "<", so a size above 1 means an option was written before this one.
    // Members appear in the order of c.options, not of one_required.
    if (s.size() > 1) s += "|";
    s += option_display(o);
  }
  return s + ">";
}

bool is_leading(const Grammar& g, const OptionSpec& o) {
  return std::find(g.leading_options.begin(), g.leading_options.end(), o.long_name) != g.leading_options.end();
}

// Options that may lead the command word are not counted as its "[OPTIONS]".
std::string usage_line(const Grammar& g, std::string_view program, const CommandSpec* command) {
  std::string line = "Usage: " + std::string(program);
  if (command == nullptr) return line + " [COMMAND]";
  line += " " + command->name;
  // "[OPTIONS]" stands for what the line does not spell out. Required options and group members
  // follow by name, so a command with nothing but those and leading options gets no "[OPTIONS]".
  const bool has_optional =
      std::any_of(command->options.begin(), command->options.end(),
                  [&](const OptionSpec& o) { return !o.required && !in_group(*command, o) && !is_leading(g, o); });
  if (has_optional) line += " [OPTIONS]";
  for (const OptionSpec& o : command->options) {
    if (o.required) line += " " + option_display(o);
  }
  if (!command->one_required.empty()) line += " " + group_display(*command);
  return line;
}

std::string help_usage_line(std::string_view program) {
  return "Usage: " + std::string(program) + " help [COMMAND]...";
}

// Greedy word wrap of text into lines of at most `width` characters.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    // The 1 is the joining space. At width 100, a line of 94 takes a word of 5 (94 + 1 + 5 = 100),
    // while a word of 6 starts a new line. A word longer than the width stands unbroken on a line
    // of its own.
    if (!current.empty() && current.size() + 1 + word.size() > width) {
      lines.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) current += ' ';
    current += word;
    at = end + 1;
  }
  // Empty text still yields one empty line, so callers may read lines[0] without a check.
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

// Two-column rows: the left column padded to a common width, the right
// column wrapped to what is left of the line, continuation lines indented.
std::string render_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t left = 0;
  for (const auto& [name, _] : rows) left = std::max(left, name.size());
  // Two spaces of indent, the widest name, two spaces of gap: a widest name of 20 gives column 24
  // and room for 76. From column 80 on the room stays at 20, so the subtraction cannot wrap below
  // zero and very long names push the line past 100 instead.
  const std::size_t column = 2 + left + 2;
  const std::size_t room = kWrapWidth > column + 20 ? kWrapWidth - column : 20;
  std::string out;
  for (const auto& [name, help] : rows) {
    out += "  " + name;
    if (!help.empty()) {
      const auto lines = wrap(help, room);
      out += std::string(column - 2 - name.size(), ' ') + lines[0];
      for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + std::string(column, ' ') + lines[i];
    }
    out += "\n";
  }
  return out;
}

std::string paragraph(std::string_view text) {
  std::string out;
  for (const std::string& line : wrap(text, kWrapWidth)) out += line + "\n";
  return out;
}

// One help row per option, then help's own.
std::vector<std::pair<std::string, std::string>> option_rows(const std::vector<OptionSpec>& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& o : options) {
    // Four spaces are as wide as "-x, ", so the long names line up whether or not there is a short
    // one.
    std::string name = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    name += option_display(o);
    std::string help = o.help;
    if (o.default_value) {
      if (!help.empty()) help += " ";
      help += "[default: " + *o.default_value + "]";
    }
    rows.emplace_back(std::move(name), std::move(help));
  }
  rows.emplace_back("-h, --help", "Print help");
  return rows;
}

std::string top_help(const Grammar& g, std::string_view program) {
  std::string out = paragraph(g.about) + "\n" + usage_line(g, program, nullptr) + "\n\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandSpec& c : g.commands) rows.emplace_back(c.name, c.about);
  rows.emplace_back("help", std::string(kHelpAbout));
  out += render_rows(rows);
  out += "\nOptions:\n" + render_rows(option_rows({}));
  return out;
}

// `usage` is the command's usage line.
std::string command_help(const CommandSpec& c, std::string_view usage) {
  std::string out;
  if (!c.about.empty()) out += paragraph(c.about) + "\n";
  out += std::string(usage) + "\n\nOptions:\n";
  const auto rows = option_rows(c.options);
  out += render_rows(rows);
  if (!c.after_help.empty()) out += "\n" + paragraph(c.after_help);
  return out;
}

std::string help_help(std::string_view program) {
  return std::string(kHelpAbout) + "\n\n" + help_usage_line(program) +
         "\n\nArguments:\n" + render_rows({{"[COMMAND]...", "Print help for the subcommand(s)"}});
}

// The common layout of usage errors; the public overload that takes a Grammar ends here too. An
// empty tip drops its whole paragraph, so suggestion() can return an empty string for "nothing
// close".
UsageError usage_error(std::string_view message, std::string_view tip, std::string_view usage) {
  std::string out = "error: " + std::string(message) + "\n";
  if (!tip.empty()) out += "\n  tip: " + std::string(tip) + "\n";
  out += "\n" + std::string(usage) + "\n\nFor more information, try '--help'.\n";
  return UsageError{std::move(out)};
}

// An argument that is not UTF-8 where UTF-8 is required. Its bytes are not
// shown: they may not be printable.
UsageError invalid_utf8(std::string_view usage) {
  return usage_error("invalid UTF-8 was detected in one or more arguments", {}, usage);
}

// "a similar X exists: 'y'" for the candidates closer than the threshold.
std::string suggestion(std::string_view wanted, const std::vector<std::string>& candidates,
                       std::string_view kind, std::string_view prefix) {
  // Only scores strictly above the threshold count. The stable sort puts the best first and keeps
  // the candidates' order between equal scores. The prefix is added for display only, so `wanted`
  // must come without its dashes to be compared fairly.
  std::vector<std::pair<double, std::string>> close;
  for (const std::string& c : candidates) {
    const double score = jaro(wanted, c);
    if (score > kSuggestAbove) close.emplace_back(score, c);
  }
  if (close.empty()) return {};
  std::stable_sort(close.begin(), close.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (close.size() == 1) {
    return "a similar " + std::string(kind) + " exists: '" + std::string(prefix) + close[0].second + "'";
  }
  std::string out = "some similar " + std::string(kind) + "s exist: ";
  for (std::size_t i = 0; i < close.size(); ++i) {
    if (i) out += ", ";
    out += "'" + std::string(prefix) + close[i].second + "'";
  }
  return out;
}

// ---- values ----------------------------------------------------------------

// The reasons are the standard wordings of integer parsing errors.
std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t& out) {
  // Returns the reason for a failure, or nothing on success; `out` is written only on success. One
  // leading "+" is dropped, so "+7" is 7, while "+" alone and "++7" are invalid digits.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  // All characters are checked before any arithmetic, so an overlong number with a letter in it is
  // reported as an invalid digit and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. The maximum is 18446744073709551615: with value
    // 1844674407370955161, a next digit of 5 gives the limit 1844674407370955161 and passes, while
    // 6 gives the limit 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return "number too large to fit in target type";
    }
    value = value * 10 + d;
  }
  out = value;
  return std::nullopt;
}

// ---- parsing ---------------------------------------------------------------

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Good for one run, since finish() moves result_ out. The grammar and the program name are held by
// reference and must outlive the parser; the command is a copy, which lets parse() pass a
// temporary.
class CommandParser {
 public:
  // With no command word (index none) `command` has no options, and help is
  // the top level's.
  CommandParser(const Grammar& grammar, CommandSpec command, std::string usage, std::string_view program,
                std::optional<std::size_t> index)
      : grammar_(grammar), spec_(std::move(command)), usage_(std::move(usage)), program_(program) {
    result_.command = index;
  }

  Outcome run(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Commands take no positional arguments, so "--" may only end the line; whatever follows it
      // is refused.
      if (arg == "--") {
        if (i + 1 < args.size()) return unexpected(args[i + 1]);
        break;
      }
      // The handlers get i by reference and move it on when they take the next argument as a
      // value, so the loop does not read that value as an option. An empty `stop` means carry on.
      std::optional<Outcome> stop;
      if (arg.size() > 2 && arg.starts_with("--")) {
        stop = long_option(args, i);
      } else if (looks_like_option(arg)) {
        stop = short_options(args, i);
      } else {
        return unexpected(arg);
      }
      if (stop) return std::move(*stop);
    }
    return finish();
  }

 private:
  const OptionSpec* by_long(std::string_view name) const {
    for (const OptionSpec& o : spec_.options) {
      if (o.long_name == name) return &o;
    }
    return nullptr;
  }
  const OptionSpec* by_short(char c) const {
    for (const OptionSpec& o : spec_.options) {
      if (o.short_name == c) return &o;
    }
    return nullptr;
  }

  UsageError unexpected(std::string_view arg, std::string_view tip = {}) const {
    // The message quotes the argument, so its bytes are checked first.
    if (!utf8::is_valid(arg)) return invalid_utf8(usage_);
    return usage_error("unexpected argument '" + std::string(arg) + "' found", tip, usage_);
  }

  // A separate argument that looks like an option is never a value. When it
  // is an option we do not know, that is the error to report; otherwise the
  // value is missing.
  std::optional<Outcome> missing_value(const OptionSpec& o, std::span<const std::string> args,
                                       std::size_t next) const {
    if (next < args.size()) {
      const std::string& arg = args[next];
      if (arg.starts_with("--") && arg.size() > 2) {
        // Without "=" find returns npos, and npos - 2 is still longer than any string, so substr
        // runs to the end. "--id=P1" gives 5 as the position, hence 3... two characters after the
        // dashes: "id".
        const std::string name = arg.substr(2, arg.find('=') - 2);
        if (name != "help" && by_long(name) == nullptr) return unknown_long(arg, name);
      } else if (arg.size() > 1 && arg[1] != 'h' && by_short(arg[1]) == nullptr) {
        return unexpected(arg.substr(0, 2));
      }
    }
    return usage_error("a value is required for '" + option_display(o) + "' but none was supplied",
                       {}, usage_);
  }

  UsageError unknown_long(std::string_view arg, std::string_view name) const {
    std::vector<std::string> names;
    for (const OptionSpec& o : spec_.options) names.push_back(o.long_name);
    names.push_back("help");
    return unexpected(arg, suggestion(name, names, "argument", "--"));
  }

  std::optional<Outcome> long_option(std::span<const std::string> args, std::size_t& i) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Only the bare "--help" is a request; "--help=x" goes on to the lookup and is refused as
    // unknown. Help returns before finish(), so it works without the required options.
    if (name == "help" && eq == std::string::npos) return help();
    const OptionSpec* o = by_long(name);
    if (o == nullptr) return unknown_long(arg, name);
    if (o->kind == ValueKind::Flag) {
      if (eq != std::string::npos) {
        return usage_error("unexpected value '" + arg.substr(eq + 1) + "' for '" +
                               option_display(*o) + "' found; no more were expected",
                           {}, usage_);
      }
      return store(*o, "");
    }
    if (eq != std::string::npos) return store(*o, arg.substr(eq + 1));
    // The pre-increment consumes the value. One that begins with "-" has to be attached: "--id -5"
    // is refused, "--id=-5" is accepted.
    if (i + 1 < args.size() && !looks_like_option(args[i + 1])) return store(*o, args[++i]);
    return missing_value(*o, args, i + 1);
  }

  std::optional<Outcome> short_options(std::span<const std::string> args, std::size_t& i) {
    const std::string& arg = args[i];
    // Walks a cluster of short options. With v a flag and n taking a value, "-vn5" stores v and
    // then gives n the rest, "5". An 'h' means help unless an earlier option in the cluster has
    // already taken it as part of its value.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const char c = arg[at];
      if (c == 'h') return help();
      const OptionSpec* o = by_short(c);
      if (o == nullptr) return unexpected(std::string("-") + c);
      if (o->kind == ValueKind::Flag) {
        if (auto stop = store(*o, "")) return stop;
        continue;
      }
      std::string_view rest = std::string_view(arg).substr(at + 1);
      if (!rest.empty()) {
        // Only one "=" is dropped: "-i=P1" gives "P1", "-i==P1" gives "=P1", and "-i=" gives an
        // empty value instead of taking the next argument.
        if (rest.front() == '=') rest.remove_prefix(1);
        return store(*o, std::string(rest));
      }
      if (i + 1 < args.size() && !looks_like_option(args[i + 1])) return store(*o, args[++i]);
      return missing_value(*o, args, i + 1);
    }
    return std::nullopt;
  }

  // Every option passes through here, so this is where the once-only rule is kept. The name goes
  // into `given` last, after the value was accepted; for a flag, that entry is all that is stored.
  std::optional<Outcome> store(const OptionSpec& o, const std::string& value) {
    if (!o.any_bytes && !utf8::is_valid(value)) {
      return usage_error("invalid UTF-8 was detected in the value of '" + option_display(o) + "'", {}, usage_);
    }
    if (result_.given.contains(o.long_name)) {
      return usage_error("the argument '" + option_display(o) + "' cannot be used multiple times",
                         {}, usage_);
    }
    if (o.kind == ValueKind::UnsignedInt) {
      std::uint64_t number = 0;
      if (auto reason = parse_unsigned(value, number)) {
        return usage_error("invalid value '" + value + "' for '" + option_display(o) + "': " + *reason,
                           {}, usage_);
      }
      result_.numbers[o.long_name] = number;
    } else if (o.kind == ValueKind::Text) {
      result_.texts[o.long_name] = value;
    }
    result_.given.insert(o.long_name);
    return std::nullopt;
  }

  // Runs when the whole line was read, because options may come in any order. Conflicts are
  // reported before missing options, and defaults are filled in last.
  Outcome finish() {
    for (const OptionSpec& o : spec_.options) {
      if (!result_.has(o.long_name)) continue;
      for (const std::string& other : o.conflicts_with) {
        // It is enough for one of the two options to declare the conflict. A name that this
        // command does not have is passed over.
        const OptionSpec* c = by_long(other);
        if (c != nullptr && result_.has(other)) {
          return usage_error("the argument '" + option_display(o) + "' cannot be used with '" +
                                 option_display(*c) + "'",
                             {}, usage_);
        }
      }
    }
    std::string missing;
    // The `unless` option lifts both kinds of requirement, but not the conflicts checked above.
    const bool lifted = !spec_.unless.empty() && result_.has(spec_.unless);
    for (const OptionSpec& o : spec_.options) {
      if (o.required && !lifted && !result_.has(o.long_name)) missing += "\n  " + option_display(o);
    }
    // At least one of the group is needed; giving several is an error only where conflicts_with
    // says so.
    if (!spec_.one_required.empty() && !lifted &&
        std::none_of(spec_.one_required.begin(), spec_.one_required.end(),
                     [&](const std::string& name) { return result_.has(name); })) {
      missing += "\n  " + group_display(spec_);
    }
    if (!missing.empty()) {
      return usage_error("the following required arguments were not provided:" + missing, {}, usage_);
    }
    // Defaults fill texts and numbers but not `given`, so has() stays false for them. They
    // therefore neither cause a conflict nor satisfy a required option.
    for (const OptionSpec& o : spec_.options) {
      if (result_.has(o.long_name) || !o.default_value) continue;
      if (o.kind == ValueKind::UnsignedInt) {
        std::uint64_t number = 0;
        if (parse_unsigned(*o.default_value, number)) {
          throw std::logic_error("grammar default is not a number: " + o.long_name);
        }
        result_.numbers[o.long_name] = number;
      } else if (o.kind == ValueKind::Text) {
        result_.texts[o.long_name] = *o.default_value;
      }
    }
    return std::move(result_);
  }

  Help help() const {
    return Help{result_.command ? command_help(spec_, usage_) : top_help(grammar_, program_)};
  }

  const Grammar& grammar_;
  const CommandSpec spec_;
  std::string usage_;
  std::string_view program_;
  Parsed result_;
};

const CommandSpec* find_command(const Grammar& g, std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < g.commands.size(); ++i) {
    if (g.commands[i].name == name) {
      index = i;
      return &g.commands[i];
    }
  }
  return nullptr;
}

UsageError unknown_command(const Grammar& g, std::string_view word, std::string_view usage) {
  std::vector<std::string> names;
  for (const CommandSpec& c : g.commands) names.push_back(c.name);
  names.push_back("help");
  return usage_error("unrecognized subcommand '" + std::string(word) + "'",
                     suggestion(word, names, "subcommand", ""), usage);
}

// The option a leading name stands for: the first command's that takes it.
const OptionSpec* leading_option(const Grammar& g, std::string_view name) {
  if (std::find(g.leading_options.begin(), g.leading_options.end(), name) == g.leading_options.end()) return nullptr;
  // The first command with the name decides whether the option takes a value, since the command
  // word is not known yet. Commands that share a leading option must agree on that, or the line is
  // split in the wrong place.
  for (const CommandSpec& c : g.commands) {
    for (const OptionSpec& o : c.options) {
      if (o.long_name == name) return &o;
    }
  }
  return nullptr;
}

// How many leading arguments are options that may lead, and their values.
std::size_t leading_count(const Grammar& g, std::span<const std::string> args) {
  // With "dir" as a leading Text option, "--dir out sign" counts 2 and "--dir=out sign" counts 1.
  // The test for a separate value must match the one in long_option, so that the command word is
  // found where the parser later expects it.
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("--")) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* leading = leading_option(g, name);
    if (leading == nullptr) break;
    const bool separate_value = leading->kind != ValueKind::Flag && eq == std::string::npos;
    i += separate_value && i + 1 < args.size() && !looks_like_option(args[i + 1]) ? 2 : 1;
  }
  return i;
}

// Quotes the words as they are, relying on parse() having checked all of them for UTF-8. Commands
// do not nest, so a second word after a known command is refused as an unrecognized subcommand.
Outcome help_command(const Grammar& g, std::string_view program, std::span<const std::string> rest) {
  if (rest.empty()) return Help{top_help(g, program)};
  const std::string& word = rest[0];
  if (word == "-h" || word == "--help") return Help{help_help(program)};
  if (looks_like_option(word)) {
    return usage_error("unexpected argument '" + word + "' found", {}, help_usage_line(program));
  }
  if (word == "help") return Help{help_help(program)};
  std::size_t index = 0;
  const CommandSpec* c = find_command(g, word, index);
  if (c == nullptr) return unknown_command(g, word, usage_line(g, program, nullptr));
  if (rest.size() > 1) {
    return usage_error("unrecognized subcommand '" + rest[1] + "'", {}, usage_line(g, program, c));
  }
  return Help{command_help(*c, usage_line(g, program, c))};
}

}  // namespace

const std::string& Parsed::text(std::string_view long_name) const {
  const auto found = texts.find(long_name);
  if (found == texts.end()) throw std::out_of_range("no text option " + std::string(long_name));
  return found->second;
}

std::uint64_t Parsed::number(std::string_view long_name) const {
  const auto found = numbers.find(long_name);
  if (found == numbers.end()) throw std::out_of_range("no number option " + std::string(long_name));
  return found->second;
}

Outcome parse(const Grammar& grammar, std::string_view program, std::span<const std::string> args) {
  const std::string top_usage = usage_line(grammar, program, nullptr);
  // Options before the command word are parsed as if they followed it.
  std::vector<std::string> reordered;
  // With "dir" leading, "--dir out sign --id=P1" has lead 2 and becomes "sign --dir out --id=P1".
  // The command's own parser then decides whether it takes the option, and counts it together with
  // a repeat after the word.
  if (const std::size_t lead = leading_count(grammar, args); lead > 0) {
    // No command word: the top level takes no such option.
    if (lead == args.size()) return CommandParser(grammar, CommandSpec{}, top_usage, program, std::nullopt).run(args);
    reordered.push_back(args[lead]);
    reordered.insert(reordered.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(lead));
    reordered.insert(reordered.end(), args.begin() + static_cast<std::ptrdiff_t>(lead) + 1, args.end());
    // From here args is a view of `reordered`, which must stay in scope until the result is built;
    // the results own their strings.
    args = reordered;
  }
  if (args.empty()) return Parsed{};
  const std::string& first = args[0];
  // For an ordinary command only the command word is checked here, because later arguments may be
  // values of any_bytes options, which the CommandParser judges one by one. "help" has no such
  // values, so its whole line must be UTF-8.
  if (!utf8::is_valid(first) || (first == "help" && !std::all_of(args.begin(), args.end(), utf8::is_valid))) {
    return invalid_utf8(top_usage);
  }
  if (first == "-h" || first == "--help") return Help{top_help(grammar, program)};
  if (first == "--") {
    if (args.size() > 1) {
      return usage_error("unexpected argument '" + args[1] + "' found", {}, top_usage);
    }
    return Parsed{};
  }
  if (looks_like_option(first)) {
    std::string tip;
    // Apart from leading options, the top level knows no long option but "--help", so that is the
    // sole candidate.
    if (first.starts_with("--")) tip = suggestion(first.substr(2), {"help"}, "argument", "--");
    return usage_error("unexpected argument '" + first + "' found", tip, top_usage);
  }
  if (first == "help") return help_command(grammar, program, args.subspan(1));
  std::size_t index = 0;
  const CommandSpec* command = find_command(grammar, first, index);
  if (command == nullptr) return unknown_command(grammar, first, top_usage);
  return CommandParser(grammar, *command, usage_line(grammar, program, command), program, index)
      .run(args.subspan(1));
}

UsageError usage_error(const Grammar& grammar, std::string_view program, const Parsed& parsed,
                       std::string_view message) {
  // No command in `parsed` means the top-level usage line. The index must come from this same
  // grammar; at() throws std::out_of_range if it is beyond its commands.
  const CommandSpec* command = parsed.command ? &grammar.commands.at(*parsed.command) : nullptr;
  return usage_error(message, {}, usage_line(grammar, program, command));
}

std::string program_name_from_path(std::string_view path) {
  // Both separators count on every platform. A path that ends in one gives an empty name, and a
  // path without any is returned whole.
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace cmdline
