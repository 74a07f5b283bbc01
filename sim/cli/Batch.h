// The batch run: every scenario file parsed first, then each played on a freshly booted phone,
// its timeline printed and compared with (or, with --update, written to) its golden trace.
#pragma once

#include "sim/cli/Options.h"

namespace velto::sim::cli {

// Plays the files of `options` (the built-in demo when there are none). Returns the exit status:
// the worst of the runs (0 or 1), or 2 when a file cannot be read or parsed, or a trace cannot
// be written. With several files each one's result is a line on standard error ("PASS a.scenario",
// "FAIL b.scenario: why"), then "N passed, M failed"; --junit writes the results as JUnit XML.
int runBatch(const Options& options);

}  // namespace velto::sim::cli
