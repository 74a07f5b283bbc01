#include "sim/scenario/Runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "sim/push/PushEndpoint.h"
#include "sim/scenario/Demo.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/scenario/commands/Declarations.h"

namespace velto::sim::scenario {

Session::Session(const RunOptions& options, std::string name)
    : options_(options), name_(std::move(name)) {
  DeviceOptions deviceOptions;
  if (!options_.app.bundleIdentifier.empty()) {
    deviceOptions.bundleIdentifier = options_.app.bundleIdentifier;
  }
  deviceOptions.start = options_.start;
  deviceOptions.seed = options_.seed;
  deviceOptions.makeAppDelegate = options_.makeAppDelegate;
  if (const AppPack* pack = options_.pack; pack != nullptr && pack->makeChecker) {
    deviceOptions.makeContractChecker = [pack, app = options_.app](Kernel& kernel) {
      return pack->makeChecker(kernel, app);
    };
  }
  device_ = std::make_unique<Device>(std::move(deviceOptions));
  // No command reads the script log: a long run keeps no copy of every script.
  device_->webEngine().settings().keepScriptLog = false;
  device_->webEngine().settings().pageErrorsFail = !options_.pageErrorsExpected;
  if (options_.live != nullptr) {
    live_ = std::make_unique<LiveOutput>(*options_.live, options_.liveFlushing);
    auto* out = live_.get();
    const auto format = options_.format;
    const bool setUp = options_.webViewSetUp;
    out->write(runHeader(format, options_.seed, name_, options_.start));
    // The phone lets held lines out before it waits and while it stays busy.
    device_->setHeldOutput(out);
    device_->trace().setListener([out, format, setUp](const TraceEvent& event) {
      // What fails the run is shown at once, with all that led to it.
      const bool urgent =
          event.direction == Direction::failure || event.direction == Direction::violation;
      if (format == Format::text) {
        out->writeLine(event.line(), urgent);
      } else {
        out->write(eventOutput(format, event, setUp), urgent);
      }
    });
  }
  if (options_.demoPages && options_.pack != nullptr && options_.pack->pages) {
    serveDemoPages(device_->webEngine(), options_.pack->pages(options_.app));
  }
  servePages(*device_, options_.pages);
  if (options_.pushEndpoint != nullptr) {
    options_.pushEndpoint->attach({*device_, device_->pushService(), device_->mainBundle()});
  }
  if (options_.prepare) {
    options_.prepare(*device_);
  }
  if (options_.realtime) {
    device_->followWallClock();
  }
  device_->limitWallClock(options_.timeout);
}

Session::~Session() {
  if (options_.pushEndpoint != nullptr) {
    options_.pushEndpoint->detach();
  }
  // The listener writes to a stream the caller owns; the device's last words (the app process
  // ending) are not part of the run.
  device_->trace().setListener(nullptr);
  device_->setHeldOutput(nullptr);
  if (live_) {
    live_->flush();
  }
}

std::optional<std::string> Session::execute(const Command& command) {
  device_->setActivity(fmt::format("{} (line {})", command.source, command.line));
  RunContext context{*device_, options_.app, name_, expectations_, options_.strictWhitespace};
  auto failure = command.spec->run(context, command);
  device_->runUntilIdle();
  return failure;
}

void Session::finish() {
  device_->setActivity("the phone settling after the last line");
  device_->runUntilIdle();
  device_->advance(options_.settle);
  device_->runUntilIdle();
}

std::string Session::violationReport() const {
  std::string out;
  for (const auto& line : device_->trace().violationLines()) {
    out += "    " + line + "\n";
  }
  return out;
}

void Session::reportPagesNeverLoaded() {
  scenario::reportPagesNeverLoaded(*device_, options_.app);
}

std::string Session::failureReport(std::string_view opening) const {
  const auto& lines = device_->trace().failureLines();
  if (lines.empty()) {
    return {};
  }
  // The first line after its time, area and marker.
  const std::string_view marker = "✗  ";
  const auto at = lines.front().find(marker);
  std::string out = fmt::format(
      "{}: {}", opening,
      at == std::string::npos ? lines.front() : lines.front().substr(at + marker.size()));
  if (lines.size() > 1) {
    out += fmt::format(" (and {} more below)", lines.size() - 1);
  }
  out += '\n';
  for (const auto& line : lines) {
    out += "    " + line + "\n";
  }
  return out;
}

void Session::endLiveOutput() {
  if (live_) {
    live_->write(runFooter(options_.format));
    live_->flush();
  }
}

namespace {

// A broken expectation shows the last dozen trace lines; a run keeps at least this many.
constexpr std::size_t kKeptTail = 32;

bool isNote(const TraceEvent& event) {
  return event.area == kNoteArea && event.direction == Direction::world;
}

// A golden timeline checked line by line as the run makes them; only what follows the first
// difference is kept, for the message.
class GoldenCheck {
 public:
  explicit GoldenCheck(const std::string& expected) : expected_(expected) {}

  void take(std::string_view line) {
    if (!diverged_ && expected_.compare(matched_, line.size(), line) == 0 &&
        matched_ + line.size() < expected_.size() && expected_[matched_ + line.size()] == '\n') {
      matched_ += line.size() + 1;
      return;
    }
    diverged_ = true;
    rest_ += line;
    rest_ += '\n';
  }
  bool matches() const { return !diverged_ && matched_ == expected_.size(); }
  std::string timeline() const { return expected_.substr(0, matched_) + rest_; }

 private:
  const std::string& expected_;
  std::size_t matched_ = 0;
  bool diverged_ = false;
  std::string rest_;
};

// What a run keeps of its trace as it goes: the timeline and the output when the result holds
// them, and the golden timeline's check.
class RunRecord {
 public:
  RunRecord(const RunOptions& options, const std::string& name) : options_(options) {
    const auto seed = seedLine(Format::text, options.seed, {}, options.start);
    if (options.golden) {
      golden_.emplace(options.golden->text);
      golden_->take(seed);
    }
    if (options.keepOutput) {
      timeline_ = seed + "\n";
      if (options.format != Format::text) {
        output_ = runHeader(options.format, options.seed, name, options.start);
      }
    }
  }

  // Reads the events the trace took since the last time.
  void take(const TraceEvents& events) {
    for (; read_ < events.size(); ++read_) {
      const auto& event = events[read_];
      ++lines_;
      if (golden_) {
        golden_->take(event.line());
      }
      if (options_.keepOutput) {
        timeline_ += event.line();
        timeline_ += '\n';
        if (options_.format != Format::text) {
          output_ += eventOutput(options_.format, event, options_.webViewSetUp);
        }
      }
    }
  }

  void finish(const std::string& name, Result& result) {
    result.lines = lines_;
    if (options_.keepOutput) {
      output_ += runFooter(options_.format);
      // The text output is the timeline itself.
      result.output = options_.format == Format::text ? timeline_ : std::move(output_);
      result.timeline = std::move(timeline_);
    }
    if (golden_ && !golden_->matches()) {
      result.exitCode = 1;
      result.errors += fmt::format(
          "{}: the timeline differs from {} (run with --update to accept the new one):\n{}", name,
          options_.golden->name,
          diffLines(options_.golden->text, golden_->timeline(), options_.golden->name, "this run"));
    }
  }

 private:
  const RunOptions& options_;
  std::size_t read_ = 0;
  std::size_t lines_ = 0;
  std::string timeline_;
  std::string output_;
  std::optional<GoldenCheck> golden_;
};

// What the commands still to come read of the trace: an `expect` reads from the last match on
// (and names the line matched before), an `expect no` from the last match or from where it last
// found its text absent. Everything older can be forgotten.
class TraceNeeds {
 public:
  TraceNeeds(const Script& script, bool strictWhitespace)
      : uses_(script.uses), strict_(strictWhitespace) {}

  // Forgets what no command from `next` on reads. The `expect no` texts still to come are looked
  // for now, so that the lines found without them need not wait for their command.
  void forget(std::size_t next, ExpectCursor& cursor, Trace& trace) const {
    const auto& events = trace.events();
    if (uses_.lastAnywhere && *uses_.lastAnywhere >= next) {
      return;  // an `expect anywhere` to come reads every line
    }
    std::size_t keep = events.size() > kKeptTail ? events.size() - kKeptTail : 0;
    if (uses_.lastExpect && *uses_.lastExpect >= next) {
      // The lines just before the last match stay too: a broken expectation names a line that
      // held its text before the match, the usual slip of events expected in the wrong order.
      const std::size_t before = kKeptTail + 1;
      keep = std::min(keep, cursor.from > before ? cursor.from - before : 0);
    }
    for (const auto& [text, last] : uses_.lastExpectNo) {
      if (last < next) {
        continue;
      }
      auto& clear = cursor.clearTo[text];
      clear = std::max(clear, cursor.from);
      while (clear < events.size() &&
             (isNote(events[clear]) || !lineHolds(events[clear], text, strict_))) {
        ++clear;
      }
      keep = std::min(keep, clear);
    }
    trace.forgetBefore(keep);
  }

 private:
  const ExpectationUses& uses_;
  bool strict_;
};

}  // namespace

Result runScript(const Script& script, const RunOptions& given) {
  const RunOptions options = withDeclarations(script, given);
  Result result;
  Session session(options, script.name);
  RunRecord record(options, script.name);
  const TraceNeeds needs(script, options.strictWhitespace);
  auto& trace = session.device().trace();
  // A page's error the scenario does not expect ends the run where it happens: what it kept from
  // happening is not waited for, and it is named before anything it made fail.
  session.device().webEngine().settings().pageErrorEndsRun = true;
  std::string unmet;  // the expectation that failed, if one did
  bool stopped = false;
  std::size_t played = 0;
  for (std::size_t i = 0; i < script.size() && !stopped; ++i) {
    ++played;
    std::string error;
    const auto command = script.command(i, &error);
    if (!command) {
      result.errors += fmt::format("{}:{}: {}\n", script.name, script.lines[i].line, error);
      result.exitCode = 2;
      stopped = true;
      break;
    }
    if (auto failure = session.execute(*command)) {
      unmet += *failure;
      if (unmet.back() != '\n') {
        unmet += '\n';
      }
      result.exitCode = 1;
      stopped = true;
    }
    // Its failure line says so; nothing more runs.
    stopped = stopped || session.device().outOfTime();
    record.take(trace.events());
    if (auto* contract = session.device().contract()) {
      contract->follow();
    }
    needs.forget(i + 1, session.expectations(), trace);
  }
  if (!stopped) {
    session.finish();
  }
  session.reportPagesNeverLoaded();
  record.take(trace.events());
  session.endLiveOutput();
  result.tasks = session.device().tasksRun();
  if (trace.failures() > 0) {
    result.exitCode = 1;
    result.errors += session.failureReport(script.name + ": the run failed");
    if (played < script.size()) {
      result.errors += fmt::format("{}: the run stopped at line {}; the rest was not played\n",
                                   script.name, script.lines[played - 1].line);
    }
  }
  result.errors += unmet;
  if (trace.violations() > 0) {
    result.exitCode = 1;
    result.errors +=
        fmt::format("{}: {} platform rule{} broken:\n{}", script.name, trace.violations(),
                    trace.violations() == 1 ? " was" : "s were", session.violationReport());
  }
  record.finish(script.name, result);
  if (options.afterRun) {
    options.afterRun(session.device(), result);
  }
  return result;
}

Result runScenario(std::string_view text, const std::string& name, const RunOptions& options) {
  auto parsed = parse(text, name, options.app);
  if (!parsed.ok()) {
    Result result;
    result.exitCode = 2;
    for (const auto& error : parsed.errors) {
      result.errors += error.text() + "\n";
    }
    return result;
  }
  return runScript(parsed.script, options);
}

}  // namespace velto::sim::scenario
