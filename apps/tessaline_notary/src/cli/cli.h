// The front end's main body: parse, build the engines, run one command.
#pragma once

#include <string>
#include <vector>

#include "orsellan/clock.h"

namespace tessaline {

// Runs one command line (the program path first) with the engines reading
// `clock`, and returns the exit status: 0 done or help shown, 1 the command
// failed ("Error: ..." on stderr), 2 the command line was rejected, 3 a check
// ran and found a mismatch. Help and usage errors never build the engines.
int run_cli(const std::vector<std::string>& args, const orsellan::Clock& clock);

}  // namespace tessaline
