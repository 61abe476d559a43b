// The six-step demonstration of every engine, with self-checks. A check that
// does not hold stops the process at once (TESSALINE_CHECK); an engine error
// stops the run and is returned.
#pragma once

#include "orsellan/error.h"
#include "orsellan/evidence_spine.h"

namespace tessaline {

orsellan::Result<void> run_demo(orsellan::EvidenceSpine& spine);

}  // namespace tessaline
