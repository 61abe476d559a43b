// The mcp command: serves the bridge on standard input and output for this
// run, issuing into the store when one was given, else into this run's memory.
#pragma once

#include "actions/run_context.h"
#include "orsellan/error.h"

namespace tessaline {

// Status 0 at the end of standard input; an error when it cannot be read or a
// record cannot be kept (see run_mcp_bridge).
orsellan::Result<int> run_bridge(RunContext& context);

}  // namespace tessaline
