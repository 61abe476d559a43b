// Windows arguments: the UTF-16 command line split and converted to UTF-8, an unpaired surrogate refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/platform.h"

namespace tessaline {
namespace {

TEST(WindowsArguments, CommandLineIsSplitAndConvertedToUtf8) {
  // The literal is split after \xBC because b and e are hex digits and would join the escape.
  const std::vector<std::string> expected = {"C:\\Program Files\\tessaline-notary.exe", "sign", "-d",
                                             "Vertrag \xC3\xBC" "ber \xE2\x82\xB9 5", "a \"quoted\" word", ""};
  EXPECT_EQ(arguments_from_command_line(
                L"\"C:\\Program Files\\tessaline-notary.exe\" sign -d \"Vertrag \u00fcber \u20b9 5\" "
                L"\"a \\\"quoted\\\" word\" \"\""),
            expected);
}

TEST(WindowsArguments, UnpairedSurrogateIsAUsageError) {
  // A high surrogate at the end, a low one inside a word, a low one alone: none has its partner.
  for (const wchar_t* line : {L"notary.exe sign -d \xD800", L"notary.exe sign -d a\xDC00z", L"notary.exe \xDFFF"}) {
    const auto arguments = arguments_from_command_line(line);
    ASSERT_GE(arguments.size(), 2u);
    // The byte 0xFF occurs in no valid UTF-8, so it can mark the bad argument, and run_cli answers
    // it with status 2.
    EXPECT_EQ(arguments.back(), "\xFF");
    const orsellan::FixedClock clock(0);
    EXPECT_EQ(run_cli(arguments, clock), 2);
  }
}

}  // namespace
}  // namespace tessaline
