// The front end's main body: parse, build the engines, run one command.
#pragma once

#include <string>
#include <vector>

#include "orsellan/error.h"
#include "orsellan/evidence_spine.h"
#include "grammar.h"

namespace tessaline {

// Runs one command line (the program path first) and returns the exit status:
// 0 done or help shown, 1 the command failed ("Error: ..." on stderr), 2 the
// command line was rejected.
int run_cli(const std::vector<std::string>& args);

// Calls the handler of one command with the run's engines.
orsellan::Result<void> dispatch(const CliCommand& command, orsellan::EvidenceSpine& spine);

}  // namespace tessaline
