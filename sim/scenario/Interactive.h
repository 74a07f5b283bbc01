// Scenario commands typed at a prompt, with virtual time following the wall clock between them.
#pragma once

#include <iosfwd>

#include "sim/scenario/Runner.h"

namespace velto::sim::scenario {

// Reads commands from `inputFd` until `quit` or the end of the input, printing the trace as it
// happens to `out` and problems to `err`. Returns 0, or 1 when an expectation failed or a platform
// rule was broken.
int runInteractive(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err);

}  // namespace velto::sim::scenario
