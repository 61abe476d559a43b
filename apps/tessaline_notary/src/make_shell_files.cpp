// Writes the manual page and the shell completions, made from the command
// table, into the folder given: the build runs it, and `cmake --install`
// installs what it wrote.
#include <cstdio>
#include <fstream>
#include <string>

#include "cli/command_table.h"
#include "cli/shell_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_shell_files FOLDER\n");
    return 2;
  }
  for (const tessaline::ShellFile& file : tessaline::shell_files(tessaline::command_grammar(), TESSALINE_VERSION)) {
    const std::string path = std::string(argv[1]) + "/" + file.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_shell_files: cannot write '%s'\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
