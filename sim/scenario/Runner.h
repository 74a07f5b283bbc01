// Plays scenarios on a fresh simulated phone and judges the run: expectations, platform rules and,
// for golden scenarios, the whole timeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/kernel/AppPack.h"
#include "sim/scenario/Diff.h"
#include "sim/scenario/LiveOutput.h"
#include "sim/scenario/Output.h"
#include "sim/scenario/RunPages.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {
class PushEndpoint;
}

namespace velto::sim::scenario {

// The expected timeline of a golden scenario.
struct Golden {
  std::string name;  // the file it came from, for messages
  std::string text;  // the text timeline: the seed line, then one line per event
};

// A run that takes longer than this on the wall clock ends, failing, unless told otherwise.
inline constexpr std::chrono::seconds kDefaultTimeout{120};

struct Result;

struct RunOptions {
  // The app's facts: its hosts (the demo pages', the default origin of page messages, examples in
  // messages), its message channel and the bundle identifier the phone starts with.
  platform::AppProfile app;
  std::uint64_t seed = 1;
  TimePoint start = TimePoint(kDefaultStart);
  std::function<std::shared_ptr<platform::ApplicationDelegate>()> makeAppDelegate;
  // The app's pack (sim/kernel/AppPack.h): its pages and its bridge's checker on every fresh
  // device. None: neither.
  const AppPack* pack = nullptr;
  // Serves the pack's demo web application (for Velto Vavo, the service's page at the home
  // address and the sign-in page) on every fresh device. Off, or without a pack, the home address
  // loads a page without script.
  bool demoPages = true;
  // Served on every fresh device, after the demo pages (a later entry for the same URL wins),
  // each traced first in the timeline; one that no load uses fails the run.
  std::vector<PageSource> pages;
  // The pages' uncaught errors are expected (`use page-errors`): they do not fail the run.
  bool pageErrorsExpected = false;
  // Time follows the wall clock (`--realtime`): a wait takes its real time. The real engine's
  // time does so of itself.
  bool realtime = false;
  // Requests through the push endpoint go to each fresh device while it plays.
  PushEndpoint* pushEndpoint = nullptr;
  // Runs on every fresh device before the first command, for set-up beyond `pages`.
  std::function<void(Device&)> prepare;
  Format format = Format::text;
  // Off, the Mermaid diagram leaves out the calls that make and dress the web view.
  bool webViewSetUp = true;
  // After the last command the run goes on until idle and then this long, so pending work shows.
  Duration settle = std::chrono::seconds(1);
  // The run's limit on the wall clock (in the interactive mode, each command's): past it, a
  // failure line names what was running and the rest of the scenario is not played.
  std::chrono::steady_clock::duration timeout = kDefaultTimeout;
  // Blanks in an expectation's text match only the same blanks (`--strict-whitespace`); by
  // default a run of blanks matches any run, so one space finds the trace's two.
  bool strictWhitespace = false;
  std::optional<Golden> golden;
  // When set, the run is written here as it happens, in `format`.
  std::ostream* live = nullptr;
  // How `live` is written: each line at once, or held and written together (LiveOutput.h).
  LiveFlushing liveFlushing = LiveFlushing::eachLine;
  // The result holds the run's output and its timeline. Off (the run is written to `live`), it
  // holds neither, and a run keeps no more of its trace than its expectations still read.
  bool keepOutput = true;
  // Runs once the run is judged, while its phone is still there (the files a failed run leaves,
  // a window held open).
  std::function<void(Device&, const Result&)> afterRun;
};

struct Result {
  // 0: every expectation held and no platform rule was broken (and the golden timeline matched);
  // 1: one of those failed; 2: the scenario did not parse.
  int exitCode = 0;
  std::string output;       // the run in the chosen format (when kept)
  std::string timeline;     // the text timeline, as golden files hold it (when kept)
  std::string errors;       // what went wrong, for people (one message a line or block)
  std::uint64_t tasks = 0;  // run-loop tasks the run took
  std::size_t lines = 0;    // the timeline's lines, the seed line left out
};

// One device and the commands played on it so far.
class Session {
 public:
  Session(const RunOptions& options, std::string name);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Device& device() { return *device_; }
  const std::string& name() const { return name_; }

  // Plays one parsed command (its entry's action), then runs what became due. Returns why the run
  // fails at this line (a broken expectation), or nothing.
  std::optional<std::string> execute(const Command& command);
  // The end of a scenario: runs until idle, then lets the settle time pass.
  void finish();
  // The broken platform rules so far, one trace line each; empty when none.
  std::string violationReport() const;
  // The failure lines so far (the page's errors, time running out, …) for standard error:
  // "OPENING: " and what the first says (its event and fields, so that a one-line result such as
  // the test runner's FAIL line names it) with how many more there are, then every line. Empty
  // when none.
  std::string failureReport(std::string_view opening) const;
  // The end of the run for its pages: a failure line for each of `pages` no load used.
  void reportPagesNeverLoaded();
  // Where the expectations have read to.
  ExpectCursor& expectations() { return expectations_; }
  // Ends what `live` was given (the Mermaid diagram's end).
  void endLiveOutput();

 private:
  RunOptions options_;
  std::string name_;
  // Where `live` is written through; outlives the device, whose last words it never takes.
  std::unique_ptr<LiveOutput> live_;
  std::unique_ptr<Device> device_;
  // Where the next `expect` starts, and how far each `expect no` text was already checked.
  ExpectCursor expectations_;
};

// Plays a parsed scenario on a fresh device.
Result runScript(const Script& script, const RunOptions& options);
// Parses and plays; a scenario that does not parse gives exit code 2 and its errors.
Result runScenario(std::string_view text, const std::string& name, const RunOptions& options);

}  // namespace velto::sim::scenario
