// The command line's options: what to play and how, read and checked before anything plays.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"
#include "sim/push/PushEndpointEntry.h"
#include "sim/scenario/Runner.h"
#include "sim/scenario/commands/Declarations.h"

namespace velto::sim::cli {

struct Options {
  scenario::RunOptions run;        // seed, start, format, --page pages, the app's profile
  std::vector<std::string> files;  // the scenarios, in order; none: the built-in demo
  bool update = false;             // write the golden traces instead of comparing with them
  bool interactive = false;        // read commands from the terminal
  // The app's web view on the real engine (WebKitGTK) instead of the simulated one.
  bool webkit = false;
  // --show: the phone in a real window; --inspect: with the web inspector, each run held open
  // until the window is closed (both on the real engine).
  bool show = false;
  bool inspect = false;
  // --artifacts DIR: each failed scenario leaves its picture, DOM, console and timeline there.
  std::optional<std::string> artifacts;
  // --serve ORIGIN=DIR or ORIGIN=http://127.0.0.1:PORT, for the real engine.
  std::vector<std::pair<std::string, std::string>> serves;
  // --network: a line for each of the real engine's requests.
  bool network = false;
  bool startGiven = false;  // --start was written
  // The phone's clock starts at the real moment each scenario starts (the real engine, the wall
  // clock), so that each file's timeline begins at 00:00 and its dates are the page's and the
  // backend's.
  bool startsNow = false;
  // --seed, --start and --page as written, held against the scenarios' declarations.
  scenario::GivenValues given;
  // Writes the contract checker's lines (off with --no-contract; golden traces are then compared
  // without theirs).
  bool contract = true;
  // --junit FILE: each scenario's result written there as JUnit XML, for CI.
  std::optional<std::string> junit;
  // --report DIR: the results as HTML pages there (a new or empty folder), for people.
  std::optional<std::string> report;
  // --shard I/N: only the I-th of every N files plays (1 ≤ I ≤ N), for CI machines that split a
  // suite.
  std::optional<std::pair<std::size_t, std::size_t>> shard;
  // --watch: after the run, play it again whenever a file it depends on changes, looking every
  // `watchInterval`.
  bool watch = false;
  std::chrono::milliseconds watchInterval{300};
  // --page URL=FILE as written, read again before each replay of --watch.
  std::vector<std::string> pageSpecs;
  // What --watch looks at besides the scenarios: the --page files and the --serve folders.
  std::vector<std::string> watched;
  // --push-endpoint and its options: the push service's provider protocol on a loopback port.
  std::optional<PushEndpointSettings> pushEndpoint;
  // The module that serves it (loaded when --push-endpoint is given).
  const PushEndpointFunctions* pushEndpointModule = nullptr;
};

// Reads the command line for the app `app` describes. Absent when the process ends at once, with
// `*status` the exit status: 0 after --help (printed), 2 after a usage error (printed to standard
// error with a hint to --help).
std::optional<Options> readOptions(int argc, char** argv, const platform::AppProfile& app,
                                   int* status);

// A --page URL=FILE split in two. With several `=`, the split is the one whose URL is an address a
// page can be served at and whose FILE `exists` (the last such `=`); when no FILE exists, the last
// `=` after an address, so that reading names the file it looked for. Absent when no split has
// such a URL, with `*error` saying why (the app's home address as the example).
struct PageSpec {
  std::string url;
  std::string file;
};
std::optional<PageSpec> splitPageSpec(const std::string& spec,
                                      const std::function<bool(const std::string&)>& exists,
                                      const platform::AppProfile& app, std::string* error);

// Reads the --page files again (for --watch); false, said in one line on standard error, when
// one cannot be read now.
bool reloadPages(Options& options);

// The wall clock's now, to the millisecond, as a phone's start.
TimePoint realNow();

// "velto-vavo: MESSAGE (see --help)" on standard error; returns 2, the status of a usage error.
int usageError(const std::string& message);

}  // namespace velto::sim::cli
