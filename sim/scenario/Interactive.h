// Scenario commands typed at a prompt, with virtual time following the wall clock between them.
#pragma once

#include <iosfwd>

#include "sim/scenario/Runner.h"

namespace velto::sim::scenario {

// Reads commands from `inputFd` until `quit` or the end of the input, printing the trace as it
// happens to `out`, and problems and each expectation met to `err`. At a terminal (standard input
// and output) lines are edited with history; `record FILE` saves the commands typed so far as a
// scenario. Ctrl-C drops the line being typed; at an empty line (or without a terminal) it ends the
// session. Returns 0, 1 when an expectation failed or a platform rule was broken, or 130 after
// Ctrl-C ended it. `options.afterRun`, if any, is given the phone at the end with the session
// judged as a scenario's run: its status (1 when it failed, however it ended) and its text
// timeline.
int runInteractive(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err);

}  // namespace velto::sim::scenario
