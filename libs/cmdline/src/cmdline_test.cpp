// The parser's tests: accepted forms, usage errors with their exact text, help, options that may lead the
// command word.
#include "cmdline/cmdline.h"

#include <gtest/gtest.h>

namespace cmdline {
namespace {

const Grammar& grammar() {
  // Built once, on the first call, and then shared. The order of the commands matters: tests
  // compare Parsed::command with the index here, so "put" is 1 because "plain" comes before it,
  // and the help text lists the commands in this order.
  static const Grammar g{
      .about = "A tool for testing the parser",
      .commands = {
          {.name = "plain", .about = "Do nothing"},
          {.name = "put",
           .about = "Put a thing somewhere",
           .options = {
               {.long_name = "id", .short_name = 'i', .value_name = "ID", .required = true},
               {.long_name = "amount", .short_name = 'a', .value_name = "AMOUNT", .kind = ValueKind::UnsignedInt,
                .default_value = "100"},
               {.long_name = "dest", .short_name = 'd', .value_name = "DEST", .default_value = "HOME"},
               {.long_name = "count", .value_name = "COUNT", .kind = ValueKind::UnsignedInt, .default_value = "7"},
           }},
          {.name = "read",
           .about = "Read a thing",
           .options = {
               {.long_name = "text", .short_name = 't', .value_name = "TEXT", .default_value = "DEFAULT"},
               {.long_name = "file", .value_name = "PATH", .conflicts_with = {"text"}, .any_bytes = true},
               {.long_name = "json", .kind = ValueKind::Flag, .help = "Print JSON"},
           }},
          {.name = "check",
           .about = "Check a thing",
           .options = {
               {.long_name = "record", .short_name = 'r', .value_name = "PATH", .required = true},
               {.long_name = "text", .short_name = 't', .value_name = "TEXT"},
               {.long_name = "file", .value_name = "PATH", .conflicts_with = {"text"}},
           },
           .after_help = "Exit status 3: mismatch.",
           .one_required = {"text", "file"}},
      }};
  return g;
}

// Takes the arguments by value so that a test can write them as a braced list; the program name is
// passed apart from them.
Outcome run(std::vector<std::string> args) { return parse(grammar(), "tool", args); }

// Starts with the blank line that parts it from the message, so it can be appended straight to an
// error text.
const std::string kTopUsage = "\n\nUsage: tool [COMMAND]\n\nFor more information, try '--help'.\n";
// --id stands by itself because it is required; the three options with defaults are covered by
// [OPTIONS].
const std::string kPutUsage = "\n\nUsage: tool put [OPTIONS] --id <ID>\n\nFor more information, try '--help'.\n";

TEST(Parse, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    std::uint64_t amount;
    std::string dest;
  };
  // The first five rows spell one option in five ways; in "-i=P1" the "=" is not part of the
  // value. A value that begins with "-" is taken when attached, as in "--id=-x", and a lone "-"
  // even as a separate argument. "--dest=" gives an empty text, which replaces the default "HOME",
  // and "+7" is read as 7.
  const Case cases[] = {
      {{"put", "--id", "P1"}, "P1", 100, "HOME"},
      {{"put", "--id=P1"}, "P1", 100, "HOME"},
      {{"put", "-i", "P1"}, "P1", 100, "HOME"},
      {{"put", "-iP1"}, "P1", 100, "HOME"},
      {{"put", "-i=P1"}, "P1", 100, "HOME"},
      {{"put", "--id=-x", "--dest="}, "-x", 100, ""},
      {{"put", "-a", "+7", "--id", ""}, "", 7, "HOME"},
      {{"put", "--amount=18446744073709551615", "-i", "-"}, "-", 18446744073709551615ull, "HOME"},
      {{"put", "-d", "x y", "--amount", "0", "--id", "ü"}, "ü", 0, "x y"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    // The streamed message is evaluated only when the assertion fails, so std::get<UsageError> is
    // not reached for an accepted row.
    ASSERT_TRUE(std::holds_alternative<Parsed>(o)) << c.args[1] << " " << std::get<UsageError>(o).text;
    const Parsed& p = std::get<Parsed>(o);
    EXPECT_EQ(p.command, 1u);
    EXPECT_EQ(p.text("id"), c.id);
    EXPECT_EQ(p.number("amount"), c.amount);
    EXPECT_EQ(p.text("dest"), c.dest);
    // No row gives --count, so number() answers from the default while has() stays false: has()
    // tells an option that was given from one that merely has a default.
    EXPECT_EQ(p.number("count"), 7u);
    EXPECT_TRUE(p.has("id"));
    EXPECT_FALSE(p.has("count"));
  }
}

TEST(Parse, NoArgumentsMeansNoCommand) {
  const Outcome o = run({});
  ASSERT_TRUE(std::holds_alternative<Parsed>(o));
  EXPECT_FALSE(std::get<Parsed>(o).command.has_value());
}

TEST(Parse, FlagsAndConflicts) {
  // --file conflicts with --text, yet this parses: the default of --text does not count as its
  // being given, and text() still returns "DEFAULT" beside the file.
  const Outcome ok = run({"read", "--json", "--file", "-"});
  ASSERT_TRUE(std::holds_alternative<Parsed>(ok));
  EXPECT_TRUE(std::get<Parsed>(ok).has("json"));
  EXPECT_EQ(std::get<Parsed>(ok).text("file"), "-");
  EXPECT_EQ(std::get<Parsed>(ok).text("text"), "DEFAULT");
}

TEST(Parse, OneOfAGroupIsRequired) {
  // There is no [OPTIONS] here: apart from help, each option of "check" is either required or in
  // the group, which is shown as one choice in angle brackets.
  const std::string usage = "Usage: tool check --record <PATH> <--text <TEXT>|--file <PATH>>";
  EXPECT_EQ(std::get<UsageError>(run({"check", "-r", "x"})).text,
            "error: the following required arguments were not provided:\n  <--text <TEXT>|--file <PATH>>\n\n" +
                usage + "\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(std::get<UsageError>(run({"check", "-r", "x", "--file", "f", "-t", "t"})).text,
            "error: the argument '--file <PATH>' cannot be used with '--text <TEXT>'\n\n" + usage +
                "\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(std::get<Parsed>(run({"check", "-r", "x", "--file=f"})).text("file"), "f");
  // Help is given even though --record and the group are missing. The help column follows the
  // longest entry, "-r, --record <PATH>", and entries without a help text end without padding.
  EXPECT_EQ(std::get<Help>(run({"check", "-h"})).text,
            "Check a thing\n\n" + usage + "\n\nOptions:\n"
            "  -r, --record <PATH>\n"
            "  -t, --text <TEXT>\n"
            "      --file <PATH>\n"
            "  -h, --help           Print help\n\n"
            "Exit status 3: mismatch.\n");
}

struct UsageCase {
  std::vector<std::string> args;
  std::string expected;
};

// Must stay above kUsageErrors, as must the two usage texts before it: these objects are
// initialized in order of definition, and the table copies the strings while it is built.
const std::string kReadUsage = "\n\nUsage: tool read [OPTIONS]\n\nFor more information, try '--help'.\n";

// Each text ends with the usage of the command reached by then, or the tool's own when none was. A
// separate argument such as "--dest" or "-5" is not taken as a value, while "--amount=-5" reaches
// the number check and fails there. After "--", "x" is a stray positional. 18446744073709551616 is
// 2^64, one past the largest amount. Bytes that are not UTF-8 are blamed on the option when they
// sit in its value, otherwise on the arguments as a whole.
const UsageCase kUsageErrors[] = {
    {{"pot"}, "error: unrecognized subcommand 'pot'\n\n  tip: a similar subcommand exists: 'put'" +
                  kTopUsage},
    {{"zzz"}, "error: unrecognized subcommand 'zzz'" + kTopUsage},
    {{"--version"}, "error: unexpected argument '--version' found" + kTopUsage},
    {{"-V"}, "error: unexpected argument '-V' found" + kTopUsage},
    {{"--hepl"}, "error: unexpected argument '--hepl' found\n\n  tip: a similar argument exists: '--help'" +
                     kTopUsage},
    {{"put"}, "error: the following required arguments were not provided:\n  --id <ID>" +
                  kPutUsage},
    {{"put", "--id"}, "error: a value is required for '--id <ID>' but none was supplied" +
                          kPutUsage},
    {{"put", "--id", "--dest", "x"},
     "error: a value is required for '--id <ID>' but none was supplied" + kPutUsage},
    {{"put", "-i"}, "error: a value is required for '--id <ID>' but none was supplied" +
                        kPutUsage},
    {{"put", "--id", "a", "--id", "b"},
     "error: the argument '--id <ID>' cannot be used multiple times" + kPutUsage},
    {{"put", "--id", "a", "-i", "b"},
     "error: the argument '--id <ID>' cannot be used multiple times" + kPutUsage},
    {{"put", "--id", "a", "extra"}, "error: unexpected argument 'extra' found" + kPutUsage},
    {{"put", "--id", "a", "--", "x"}, "error: unexpected argument 'x' found" + kPutUsage},
    {{"put", "--idd", "a"}, "error: unexpected argument '--idd' found\n\n  tip: a similar argument exists: '--id'" +
                                kPutUsage},
    {{"put", "--id", "a", "--amount", "-5"},
     "error: unexpected argument '-5' found" + kPutUsage},
    {{"put", "--id", "a", "--amount=-5"},
     "error: invalid value '-5' for '--amount <AMOUNT>': invalid digit found in string" +
         kPutUsage},
    {{"put", "--id", "a", "--amount", "1.5"},
     "error: invalid value '1.5' for '--amount <AMOUNT>': invalid digit found in string" +
         kPutUsage},
    {{"put", "--id", "a", "--amount", "1_000"},
     "error: invalid value '1_000' for '--amount <AMOUNT>': invalid digit found in string" +
         kPutUsage},
    {{"put", "--id", "a", "--amount", "+"},
     "error: invalid value '+' for '--amount <AMOUNT>': invalid digit found in string" +
         kPutUsage},
    {{"put", "--id", "a", "--amount", "18446744073709551616"},
     "error: invalid value '18446744073709551616' for '--amount <AMOUNT>': number too large to fit in target type" +
         kPutUsage},
    {{"put", "--id", "a", "--amount="},
     "error: invalid value '' for '--amount <AMOUNT>': cannot parse integer from empty string" +
         kPutUsage},
    {{"put", "--id", "a", "-x"}, "error: unexpected argument '-x' found" + kPutUsage},
    {{"read", "--file", "f", "--text", "t"},
     "error: the argument '--file <PATH>' cannot be used with '--text <TEXT>'" + kReadUsage},
    {{"read", "--json=yes"},
     "error: unexpected value 'yes' for '--json' found; no more were expected" + kReadUsage},
    {{"put", "--id", "\xff"}, "error: invalid UTF-8 was detected in the value of '--id <ID>'" +
                                  kPutUsage},
    {{"put", "-i=a\xff"}, "error: invalid UTF-8 was detected in the value of '--id <ID>'" + kPutUsage},
    {{"p\xfft"}, "error: invalid UTF-8 was detected in one or more arguments" + kTopUsage},
    {{"put", "--i\xff", "x"}, "error: invalid UTF-8 was detected in one or more arguments" + kPutUsage},
    {{"put", "-\xff"}, "error: invalid UTF-8 was detected in one or more arguments" + kPutUsage},
    {{"read", "--text", "\xfe"}, "error: invalid UTF-8 was detected in the value of '--text <TEXT>'" + kReadUsage},
    {{"help", "nope"}, "error: unrecognized subcommand 'nope'" + kTopUsage},
};

TEST(Parse, UsageErrorsHaveExactText) {
  for (const UsageCase& c : kUsageErrors) {
    const Outcome o = run(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(o)) << c.expected;
    EXPECT_EQ(std::get<UsageError>(o).text, c.expected);
  }
}

TEST(Parse, AnyBytesOptionsTakeValuesThatAreNotUtf8) {
  // The grammar sets any_bytes on this --file, so the byte 0xff, which never occurs in UTF-8,
  // passes in both spellings. In the literals the "." ends the escape; a hex digit right after
  // \xff would be read as part of it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"read", "--file", "r\xff.json"},
                                              std::vector<std::string>{"read", "--file=r\xff.json"}}) {
    const Outcome o = run(args);
    ASSERT_TRUE(std::holds_alternative<Parsed>(o));
    EXPECT_EQ(std::get<Parsed>(o).text("file"), "r\xff.json");
  }
}

TEST(Parse, HelpEverywhere) {
  const std::string top = std::get<Help>(run({"--help"})).text;
  // "help" is not in the grammar: the parser adds it as the last command, as it adds -h to the
  // options.
  EXPECT_EQ(top,
            "A tool for testing the parser\n\n"
            "Usage: tool [COMMAND]\n\n"
            "Commands:\n"
            "  plain  Do nothing\n"
            "  put    Put a thing somewhere\n"
            "  read   Read a thing\n"
            "  check  Check a thing\n"
            "  help   Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  EXPECT_EQ(std::get<Help>(run({"-h"})).text, top);
  EXPECT_EQ(std::get<Help>(run({"help"})).text, top);

  // Options without a short name are indented so that the long names line up. --id has neither
  // help text nor default, so its line ends at the value name.
  const std::string put =
      "Put a thing somewhere\n\n"
      "Usage: tool put [OPTIONS] --id <ID>\n\n"
      "Options:\n"
      "  -i, --id <ID>\n"
      "  -a, --amount <AMOUNT>  [default: 100]\n"
      "  -d, --dest <DEST>      [default: HOME]\n"
      "      --count <COUNT>    [default: 7]\n"
      "  -h, --help             Print help\n";
  // Help comes before the check for required options, so "put --help" needs no --id, and it also
  // wins after options that were already given.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"put", "--help"}, {"put", "-h"}, {"help", "put"}, {"put", "--id", "x", "-h"}}) {
    const Outcome o = run(args);
    ASSERT_TRUE(std::holds_alternative<Help>(o)) << args.back();
    EXPECT_EQ(std::get<Help>(o).text, put);
  }
  EXPECT_EQ(std::get<Help>(run({"plain", "--help"})).text,
            "Do nothing\n\nUsage: tool plain\n\nOptions:\n  -h, --help  Print help\n");
  EXPECT_EQ(std::get<Help>(run({"help", "help"})).text,
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: tool help [COMMAND]...\n\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

TEST(Help, LongTextsWrapAtOneHundredColumnsWithoutTrailingSpaces) {
  // The lengths sit around the limit. The text starts at column 8: an indent of 2, the 4 letters
  // of the longest name, "help", and a gap of 2. Then 8 + 30 + 1 + 60 makes 99 columns, while a
  // space and the last 10 letters would make 110, so that word moves to a new line, indented by 8.
  Grammar g{"x", {{"cmd", std::string(30, 'a') + " " + std::string(60, 'b') + " " + std::string(10, 'c'), {}, "", {}}}, {}};
  const std::string text = std::get<Help>(parse(g, "t", std::vector<std::string>{"-h"})).text;
  EXPECT_NE(text.find("  cmd   " + std::string(30, 'a') + " " + std::string(60, 'b') + "\n" +
                      std::string(8, ' ') + std::string(10, 'c') + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(" \n"), std::string::npos);
}

TEST(ProgramName, LastPathComponent) {
  EXPECT_EQ(program_name_from_path("/usr/bin/tool"), "tool");
  EXPECT_EQ(program_name_from_path("C:\\bin\\tool.exe"), "tool.exe");
  EXPECT_EQ(program_name_from_path("tool"), "tool");
}

// A grammar with an option, "--where", that "put" and "plain" take and "read"
// does not, and that may come before the command word.
const Grammar& with_leading() {
  // The lambda runs once, when the static is first needed. It changes a copy, so grammar() and the
  // tests that use it are unaffected.
  static const Grammar g = [] {
    Grammar copy = grammar();
    const OptionSpec where{.long_name = "where", .value_name = "PATH", .help = "Where things are"};
    copy.commands[0].options.push_back(where);
    copy.commands[1].options.push_back(where);
    // Refers to the option by its long name. This alone does not make a command accept it: the
    // command must list the option too, as the two lines above arrange.
    copy.leading_options = {"where"};
    return copy;
  }();
  return g;
}

TEST(LeadingOptions, TakenBeforeOrAfterTheWordOfACommandThatTakesThem) {
  const struct {
    std::vector<std::string> args;
    std::size_t command;
  } cases[] = {
      {{"--where", "w", "put", "-i", "x"}, 1},
      {{"--where=w", "put", "-i", "x"}, 1},
      {{"put", "-i", "x", "--where", "w"}, 1},
      {{"--where", "w", "plain"}, 0},
  };
  for (const auto& c : cases) {
    const Outcome o = parse(with_leading(), "tool", c.args);
    ASSERT_TRUE(std::holds_alternative<Parsed>(o)) << c.args.back() << std::get<UsageError>(o).text;
    EXPECT_EQ(std::get<Parsed>(o).command, c.command);
    EXPECT_EQ(std::get<Parsed>(o).text("where"), "w");
  }
}

TEST(LeadingOptions, RefusedLikeUnknownOptionsWhereNoCommandTakesThem) {
  // Gives "(no error)" when the parse is not refused, so that an unexpected success shows as a
  // failed comparison instead of an exception from std::get.
  const auto error = [](std::vector<std::string> args) {
    const Outcome o = parse(with_leading(), "tool", args);
    return std::holds_alternative<UsageError>(o) ? std::get<UsageError>(o).text : std::string("(no error)");
  };
  const std::string read_usage = "\n\nUsage: tool read [OPTIONS]\n\nFor more information, try '--help'.\n";
  // A leading option is judged by the command that follows: with "read" the error carries that
  // command's usage, and with no command the tool's. "--where" alone is called unexpected, not
  // short of a value. One use before the word and one after it count as two.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--where", "w", "read"}, "error: unexpected argument '--where' found" + read_usage},
      {{"read", "--where=w"}, "error: unexpected argument '--where=w' found" + read_usage},
      {{"--where", "w"}, "error: unexpected argument '--where' found" + kTopUsage},
      {{"--where", "a", "put", "-i", "x", "--where", "b"},
       "error: the argument '--where <PATH>' cannot be used multiple times" + kPutUsage},
      {{"--where"}, "error: unexpected argument '--where' found" + kTopUsage},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.args), c.error);
}

TEST(LeadingOptions, ShownInTheHelpOfTheCommandsThatTakeThemOnly) {
  const auto help = [](std::vector<std::string> args) { return std::get<Help>(parse(with_leading(), "tool", args)).text; };
  // Not counted as the command's [OPTIONS] in its usage line.
  EXPECT_EQ(help({"plain", "-h"}), "Do nothing\n\nUsage: tool plain\n\nOptions:\n      --where <PATH>  Where things are\n"
                                   "  -h, --help          Print help\n");
  // A leading option neither hides the command word from the parser nor changes the help.
  EXPECT_EQ(help({"--where", "w", "plain", "-h"}), help({"plain", "-h"}));
  EXPECT_EQ(help({"read", "-h"}).find("--where"), std::string::npos);
  EXPECT_EQ(help({"-h"}).find("--where"), std::string::npos);
}

}  // namespace
}  // namespace cmdline
