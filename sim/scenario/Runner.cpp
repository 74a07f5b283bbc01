#include "sim/scenario/Runner.h"

#include <fmt/format.h>

#include <ostream>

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
  device_ = std::make_unique<Device>(std::move(deviceOptions));
  // No command reads the script log: a long run keeps no copy of every script.
  device_->webEngine().settings().keepScriptLog = false;
  if (options_.demoPages) {
    serveDemoPages(device_->webEngine(), options_.app);
  }
  for (const auto& [url, factory] : options_.pages) {
    device_->webEngine().servePage(url, factory);
  }
  if (options_.prepare) {
    options_.prepare(*device_);
  }
  if (options_.live != nullptr && options_.format != Format::mermaid) {
    auto* out = options_.live;
    const auto format = options_.format;
    *out << seedLine(format, options_.seed, name_, options_.start) << '\n';
    device_->trace().setListener([out, format](const TraceEvent& event) {
      if (format == Format::text) {
        *out << event.line << '\n';
      } else {
        *out << formatEvent(format, event) << '\n';
      }
    });
  }
}

Session::~Session() {
  // The listener writes to a stream the caller owns; the device's last words (the app process
  // ending) are not part of the run.
  device_->trace().setListener(nullptr);
}

std::optional<std::string> Session::execute(const Command& command) {
  RunContext context{*device_, options_.app, name_, expectations_};
  auto failure = command.spec->run(context, command);
  device_->runUntilIdle();
  return failure;
}

void Session::finish() {
  device_->runUntilIdle();
  device_->advance(options_.settle);
  device_->runUntilIdle();
}

std::string Session::violationReport() const {
  std::string out;
  for (const auto& event : device_->trace().events()) {
    if (event.direction == Direction::violation) {
      out += "    " + event.line + "\n";
    }
  }
  return out;
}

Result runScript(const Script& script, const RunOptions& given) {
  const RunOptions options = withDeclarations(script, given);
  Result result;
  Session session(options, script.name);
  bool stopped = false;
  for (const auto& command : script.commands) {
    if (auto failure = session.execute(command)) {
      result.errors += *failure;
      if (result.errors.back() != '\n') {
        result.errors += '\n';
      }
      result.exitCode = 1;
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    session.finish();
  }
  const auto& trace = session.device().trace();
  result.tasks = session.device().tasksRun();
  if (trace.violations() > 0) {
    result.exitCode = 1;
    result.errors +=
        fmt::format("{}: {} platform rule{} broken:\n{}", script.name, trace.violations(),
                    trace.violations() == 1 ? " was" : "s were", session.violationReport());
  }
  result.timeline = timelineText(trace.events(), options.seed, options.start);
  // The text output is the timeline itself.
  result.output =
      options.format == Format::text
          ? result.timeline
          : formatRun(options.format, trace.events(), options.seed, script.name, options.start);
  if (options.golden && options.golden->text != result.timeline) {
    result.exitCode = 1;
    result.errors += fmt::format(
        "{}: the timeline differs from {} (run with --update to accept the new one):\n{}",
        script.name, options.golden->name,
        diffLines(options.golden->text, result.timeline, options.golden->name, "this run"));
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
