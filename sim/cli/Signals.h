// SIGINT and SIGTERM during a batch run: the timeline's held lines are written out, then the
// signal ends the process as it would have (a shell sees 128 + the signal's number).
#pragma once

namespace velto::sim::cli {

// Installs the handlers, once a process. A signal the process was started ignoring (a job in
// the background) stays ignored.
void showHeldOutputOnSignals();

}  // namespace velto::sim::cli
