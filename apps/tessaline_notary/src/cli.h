// The front end's main body: parse, build the engines, run one command.
#pragma once

#include <string>
#include <vector>

#include "orsellan/error.h"
#include "orsellan/evidence_spine.h"
#include "grammar.h"
#include "handlers.h"

namespace tessaline {

// Runs one command line (the program path first) and returns the exit status:
// 0 done or help shown, 1 the command failed ("Error: ..." on stderr), 2 the
// command line was rejected, 3 a verified record did not match.
int run_cli(const std::vector<std::string>& args);

// Calls the handler of one command with the run's engines; on success, the
// exit status.
orsellan::Result<int> dispatch(const CliCommand& command, orsellan::EvidenceSpine& spine, KeyOrigins keys);

}  // namespace tessaline
