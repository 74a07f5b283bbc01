// The scenario's own lines: expectations on the trace, which fail the run when they do not hold,
// and notes printed into the timeline.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "sim/Device.h"
#include "sim/scenario/Output.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/Values.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::sim::scenario {

namespace {

// How many trace lines a broken expectation shows.
constexpr std::size_t kContextLines = 12;

// A `say` line: the scenario's own words, which no expectation may take for the phone's.
bool isNote(const TraceEvent& event) {
  return event.area == kNoteArea && event.direction == Direction::world;
}

std::string lastLines(const Device& device, std::size_t count) {
  const auto& events = device.trace().events();
  if (events.empty()) {
    return "    (the trace is empty)\n";
  }
  std::string out;
  const std::size_t from = events.size() > count ? events.size() - count : 0;
  for (std::size_t i = from; i < events.size(); ++i) {
    out += "    " + Trace::lineOf(events[i]) + "\n";
  }
  return out;
}

void expectedText(Cursor& cursor, Command& command, std::string_view missing) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail(std::string(missing));
  }
  command.text = maybeQuoted(rest, "the expected text");
  if (command.text.empty()) {
    fail("the expected text is empty");
  }
}

// The next line from the last match on that holds the text becomes the last match; false when
// there is none.
bool matchNext(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  auto& from = run.expectations.from;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (!isNote(events[i]) && events[i].line.find(command.text) != std::string::npos) {
      from = i + 1;
      return true;
    }
  }
  return false;
}

std::string notMet(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  const std::string since = from == 0 ? std::string("in the trace")
                                      : fmt::format("after the line matched before ({})",
                                                    Trace::lineOf(events[from - 1]));
  return fmt::format(
      "{}:{}: expectation not met: {}\n  no line {} contains \"{}\"; the last trace "
      "lines:\n{}",
      run.scenario, command.line, command.source, since, command.text,
      lastLines(run.device, kContextLines));
}

Failure expect(RunContext& run, const Command& command) {
  if (matchNext(run, command)) {
    return std::nullopt;
  }
  return notMet(run, command);
}

// Lets time pass until the line appears or the duration is over. On virtual time it moves from
// one due task to the next, so a line that is already there costs no time; on the wall clock it
// looks again every few milliseconds.
Failure expectWithin(RunContext& run, const Command& command) {
  auto& loop = run.device.loop();
  const auto deadline = loop.now() + command.duration;
  while (!matchNext(run, command)) {
    const auto now = loop.now();
    if (now >= deadline) {
      return notMet(run, command);
    }
    Duration step = deadline - now;
    if (run.device.followsWallClock()) {
      step = std::min<Duration>(step, std::chrono::milliseconds(20));
    } else if (auto due = loop.nextDue(); due && *due < deadline) {
      step = std::max(Duration::zero(), *due - now);
    }
    run.device.advance(step);
  }
  return std::nullopt;
}

void withinText(Cursor& cursor, Command& command) {
  const auto word = cursor.word();
  if (word.empty()) {
    fail(
        "'expect within' needs a duration and the text of a trace line, such as "
        "expect within 5s page loaded");
  }
  bool tooLong = false;
  const auto duration = parseDuration(word, &tooLong);
  if (!duration || tooLong) {
    fail(
        fmt::format("bad duration '{}': write a number and a unit, such as 500ms, 2s or 1m", word));
  }
  command.duration = *duration;
  expectedText(cursor, command,
               "'expect within' needs the text of a trace line after its duration");
}

// No line since the last match holds the text.
// Lines an earlier `expect no` of the same text cleared are not read again.
Failure expectNo(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  auto& clearTo = run.expectations.clearTo[command.text];
  for (std::size_t i = std::max(run.expectations.from, clearTo); i < events.size(); ++i) {
    if (isNote(events[i])) {
      continue;
    }
    const auto& line = events[i].line;
    if (line.find(command.text) != std::string::npos) {
      return fmt::format(
          "{}:{}: expectation not met: {}\n  this line contains \"{}\":\n    {}\n  "
          "the last trace lines:\n{}",
          run.scenario, command.line, command.source, command.text, line,
          lastLines(run.device, kContextLines));
    }
  }
  clearTo = events.size();
  return std::nullopt;
}

void say(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'say' needs the text of a note for the timeline");
  }
  // Quotes keep leading blanks; a note that merely starts with a quoted word is itself.
  command.text = unquote(rest).value_or(std::string(rest));
}

}  // namespace

std::vector<CommandSpec> expectationCommands() {
  using C = Command;
  using P = const ParseContext&;
  return {
      {"expect", "expect TEXT", "the next trace line containing TEXT must exist by now",
       [](Cursor& c, C& cmd, P) {
         expectedText(c, cmd, "'expect' needs the text of a trace line");
       },
       expect},
      {"expect within", "expect within DURATION TEXT",
       "waits until the next trace line containing TEXT exists, failing after DURATION",
       [](Cursor& c, C& cmd, P) { withinText(c, cmd); }, expectWithin},
      {"expect no", "expect no TEXT", "no trace line since the last match may contain TEXT",
       [](Cursor& c, C& cmd, P) {
         expectedText(c, cmd, "'expect no' needs the text no trace line may hold");
       },
       expectNo},
      {"say", "say TEXT", "prints TEXT into the timeline, as a heading for what follows", say,
       [](RunContext& run, const C& cmd) -> Failure {
         run.device.log(kNoteArea, Direction::world, cmd.text);
         return std::nullopt;
       }},
  };
}

}  // namespace velto::sim::scenario
