// The batch run: every scenario file parsed first, then each played on a freshly booted phone,
// its timeline printed and compared with (or, with --update, written to) its golden trace.
#pragma once

#include <functional>
#include <string>

#include "sim/cli/Options.h"

namespace velto::sim::cli {

// Plays the files of `options` (the built-in demo when there are none). Returns the exit status:
// the worst of the runs (0 or 1), or 2 when a file cannot be read or parsed, or a trace cannot
// be written. Each file's result is a line on standard error ("PASS a.scenario (12 lines, 0.1 s)",
// "FAIL b.scenario: why (…)"), then with several files "N passed, M failed"; --junit writes the
// results as JUnit XML (also when a file cannot run: it is an error there, the others skipped).
// --report writes them as HTML pages (sim/cli/Report.h). --shard I/N plays the I-th of every N
// files.
int runBatch(const Options& options);

// --watch: plays as runBatch does, then waits for a scenario, a --page file or a file of a
// --serve folder to change and plays again (the --page files read anew), for as long as
// `goOn` (asked after each run) says so: Ctrl-C ends it, a test ends it sooner. The last run's
// exit status.
int watchBatch(Options options, const std::function<bool()>& goOn);

// When the run cannot start at all (`why`: the real engine cannot load, a dev server does not
// answer): with --junit or --report, a report naming each file as one that cannot run, so that CI
// shows why.
// False when the report cannot be written (said on standard error).
bool reportRefusal(const Options& options, const std::string& why);

}  // namespace velto::sim::cli
