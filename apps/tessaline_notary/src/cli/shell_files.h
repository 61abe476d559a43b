// The manual page and the shell completions (bash, zsh, fish, PowerShell),
// made from the command table's grammar, so that they name exactly the
// commands and options the parser takes. The build writes them with
// make_shell_files; the program itself never prints them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/cmdline.h"

namespace tessaline {

struct ShellFile {
  std::string name;  // the file's name, as the build writes it
  std::string text;
};

// The manual page (man(7), section 1) of `grammar`, titled with `version`, and
// a completion script per shell.
std::vector<ShellFile> shell_files(const cmdline::Grammar& grammar, std::string_view version);

}  // namespace tessaline
