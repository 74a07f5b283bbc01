// The scenario's own lines: expectations on the trace, which fail the run when they do not hold,
// and notes printed into the timeline.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <regex>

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

// Whether a trace line holds what the command expects: its text, or its pattern. What the page
// wrote counts only when the expectation names the event (its text holds the event's name) or,
// given `named`, the one that matched the line before did; `named` then says whether this one
// does.
bool holds(const Command& command, const TraceEvent& event, bool& named) {
  named = named || event.namedBy(command.text);
  const auto& line = event.lineFor(named);
  if (command.pattern) {
    return std::regex_search(line, *command.pattern);
  }
  return line.find(command.text) != std::string::npos;
}

bool holds(const Command& command, const TraceEvent& event) {
  bool named = false;
  return holds(command, event, named);
}

// The line numbered `index` becomes the last match.
void matchAt(RunContext& run, const Command& command, std::size_t index) {
  const auto& event = run.device.trace().events()[index];
  run.expectations.from = index + 1;
  run.expectations.named = event.namedBy(command.text);
}

// The next line from the last match on that holds the text becomes the last match; false when
// there is none.
bool matchNext(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  for (std::size_t i = run.expectations.from; i < events.size(); ++i) {
    if (!isNote(events[i]) && holds(command, events[i])) {
      matchAt(run, command, i);
      return true;
    }
  }
  return false;
}

// For a broken expectation: the first line from `from` to `to` that holds the text only in what
// the page wrote, and why that does not count; empty when there is none.
std::string pageOnly(RunContext& run, const Command& command, std::size_t from, std::size_t to) {
  const auto& events = run.device.trace().events();
  for (std::size_t i = from; i < std::min(to, events.size()); ++i) {
    bool named = true;
    if (!isNote(events[i]) && !holds(command, events[i]) && holds(command, events[i], named)) {
      return fmt::format(
          "  only what the page wrote holds it here, which counts for an expectation that names "
          "the event (\"{}\"):\n    {}\n",
          events[i].event, events[i].line());
    }
  }
  return {};
}

std::string notMet(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  const std::string since = from == 0 ? std::string("in the trace")
                                      : fmt::format("after the line matched before ({})",
                                                    Trace::lineOf(events[from - 1]));
  return fmt::format(
      "{}:{}: expectation not met: {}\n  no line {} {} \"{}\"; the last trace "
      "lines:\n{}{}",
      run.scenario, command.line, command.source, since, command.pattern ? "matches" : "contains",
      command.text, lastLines(run.device, kContextLines),
      pageOnly(run, command, from, events.size()));
}

Failure expect(RunContext& run, const Command& command) {
  if (matchNext(run, command)) {
    return std::nullopt;
  }
  return notMet(run, command);
}

// Lets time pass until the line appears or the duration is over: on virtual time a line that is
// already there costs no time.
Failure expectWithin(RunContext& run, const Command& command) {
  if (run.device.time().waitUntil([&] { return matchNext(run, command); }, command.duration)) {
    return std::nullopt;
  }
  if (run.device.outOfTime()) {
    return std::nullopt;  // the run ends with its own failure line
  }
  return notMet(run, command);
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
    const auto& line = events[i].line();
    if (events[i].contains(command.text)) {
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

// The line the previous expectation matched, or the start of the trace when none did.
std::string previousMatch(RunContext& run) {
  const auto from = run.expectations.from;
  return from == 0 ? std::string("the start of the trace")
                   : fmt::format("the line matched before ({})",
                                 Trace::lineOf(run.device.trace().events()[from - 1]));
}

// The line the previous expectation matched holds the text too; the match stays on it.
Failure expectSame(RunContext& run, const Command& command) {
  const auto from = run.expectations.from;
  if (from == 0) {
    return fmt::format("{}:{}: expectation not met: {}\n  no expectation has matched a line yet",
                       run.scenario, command.line, command.source);
  }
  const auto& event = run.device.trace().events()[from - 1];
  const auto& line = event.line();
  // The line is the one matched: a fact of what the page wrote may follow an expectation that
  // named the event.
  if (holds(command, event, run.expectations.named)) {
    return std::nullopt;
  }
  return fmt::format(
      "{}:{}: expectation not met: {}\n  the line matched before does not contain \"{}\":\n    "
      "{}\n{}",
      run.scenario, command.line, command.source, command.text, line,
      pageOnly(run, command, from - 1, from));
}

// The first line after the previous match (notes aside) holds the text, and becomes the match.
Failure expectNext(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  std::size_t i = from;
  while (i < events.size() && isNote(events[i])) {
    ++i;
  }
  if (i < events.size() && holds(command, events[i])) {
    matchAt(run, command, i);
    return std::nullopt;
  }
  if (i == events.size()) {
    return fmt::format("{}:{}: expectation not met: {}\n  no line follows {} yet", run.scenario,
                       command.line, command.source, previousMatch(run));
  }
  return fmt::format(
      "{}:{}: expectation not met: {}\n  the line after {} does not contain \"{}\":\n    {}\n{}",
      run.scenario, command.line, command.source, previousMatch(run), command.text,
      events[i].line(), pageOnly(run, command, i, i + 1));
}

// Exactly `count` lines after the previous match, up to now, hold the text; the last of them
// becomes the match.
Failure expectCount(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  std::size_t seen = 0;
  std::size_t last = 0;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (!isNote(events[i]) && holds(command, events[i])) {
      ++seen;
      last = i;
    }
  }
  if (seen == command.count) {
    matchAt(run, command, last);
    return std::nullopt;
  }
  return fmt::format(
      "{}:{}: expectation not met: {}\n  {} line{} after {} contain{} \"{}\", not {}; the last "
      "trace lines:\n{}{}",
      run.scenario, command.line, command.source, seen, seen == 1 ? "" : "s", previousMatch(run),
      seen == 1 ? "s" : "", command.text, command.count, lastLines(run.device, kContextLines),
      pageOnly(run, command, from, events.size()));
}

void countText(Cursor& cursor, Command& command) {
  const auto word = cursor.word();
  std::size_t count = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, count);
  if (word.empty() || ec != std::errc() || ptr != end || count == 0) {
    fail(fmt::format(
        "'expect count' needs a whole number from 1 on, then the text, such as expect count 2 "
        "reportNewIncomingCall{}",
        word == "0" ? " (for none, write expect no TEXT)" : ""));
  }
  command.count = count;
  expectedText(cursor, command, "'expect count' needs the text of a trace line after its number");
}

void patternText(Cursor& cursor, Command& command) {
  expectedText(cursor, command, "'expect matching' needs a pattern, such as uuid=[0-9a-f-]{36}");
  try {
    command.pattern = std::make_shared<const std::regex>(command.text, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    fail(fmt::format("bad pattern '{}': {}", command.text, e.what()));
  }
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

// The explorer's expectations hold: each expects the line the command before it traces. 7 s is a
// time-out no other step sets, so no line of it is left unmatched for a later one to take.
constexpr std::string_view kSevenSeconds = "call action-timeout 7s";

std::vector<CommandSpec> expectationCommands() {
  using C = Command;
  using P = const ParseContext&;
  return {
      {.words = "expect",
       .usage = "expect TEXT",
       .help = "the next trace line containing TEXT must exist by now",
       .parse = [](Cursor& c, C& cmd,
                   P) { expectedText(c, cmd, "'expect' needs the text of a trace line"); },
       .run = expect,
       .section = "expectations",
       .details = "A trace line after the one the previous `expect` matched (from the first line "
                  "at the start) contains TEXT. That line becomes the new match.",
       .explore = {.weight = 4,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     if (choose.chance(50)) {
                       return {"call action-timeout 10s",
                               "expect system times out actions after  after=10.000s"};
                     }
                     return {std::string(kSevenSeconds), "expect after=7.000s"};
                   }}},
      {.words = "expect within",
       .usage = "expect within DURATION TEXT",
       .help = "waits until the next trace line containing TEXT exists, failing after DURATION",
       .parse = [](Cursor& c, C& cmd, P) { withinText(c, cmd); },
       .run = expectWithin,
       .section = "expectations",
       .details = "As `expect`, but it lets time pass until such a line appears, for at most "
                  "DURATION; the run fails when none has by then.",
       // Waits for a line that comes, or lets the time pass when it does not.
       .explore = {.weight = 3,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     return {"network latency 200ms", std::string("expect within ") +
                                                          choose.pick(std::array{"1ms", "2s"}) +
                                                          " network latency  latency=0.200s"};
                   }}},
      {.words = "expect no",
       .usage = "expect no TEXT",
       .help = "no trace line since the last match may contain TEXT",
       .parse =
           [](Cursor& c, C& cmd, P) {
             expectedText(c, cmd, "'expect no' needs the text no trace line may hold");
           },
       .run = expectNo,
       .section = "expectations",
       .details = "No trace line after the previous match, up to now, contains TEXT.",
       .explore = {.weight = 7, .forms = {R"(expect no "a text no trace line holds")"}}},
      {.words = "expect same",
       .usage = "expect same TEXT",
       .help = "the line the previous expectation matched contains TEXT as well",
       .parse =
           [](Cursor& c, C& cmd, P) {
             expectedText(c, cmd, "'expect same' needs the text the matched line also holds");
           },
       .run = expectSame,
       .section = "expectations",
       .details = "The line the previous expectation matched contains TEXT as well; the match "
                  "stays on it. Several facts of one line: `expect` one, `expect same` each "
                  "other.",
       .explore = {.weight = 3,
                   .lines = [](ExploreChoices&) -> Lines {
                     return {std::string(kSevenSeconds), "expect after=7.000s",
                             "expect same system times out actions after"};
                   }}},
      {.words = "expect next",
       .usage = "expect next TEXT",
       .help = "the trace line right after the previous match contains TEXT (notes aside)",
       .parse =
           [](Cursor& c, C& cmd, P) {
             expectedText(c, cmd, "'expect next' needs the text of the next trace line");
           },
       .run = expectNext,
       .section = "expectations",
       .details = "The line right after the previous match (the first line at the start) "
                  "contains TEXT; it becomes the match.",
       .explore = {.weight = 3,
                   .lines = [](ExploreChoices&) -> Lines {
                     return {std::string(kSevenSeconds), "expect after=7.000s",
                             std::string(kSevenSeconds), "expect next after=7.000s"};
                   }}},
      {.words = "expect count",
       .usage = "expect count N TEXT",
       .help =
           "exactly N trace lines since the last match contain TEXT; the last becomes the match",
       .parse = [](Cursor& c, C& cmd, P) { countText(c, cmd); },
       .run = expectCount,
       .section = "expectations",
       .details = "Exactly N lines (N ≥ 1) after the previous match, up to now, contain TEXT; the "
                  "last of them becomes the match. For none, `expect no`.",
       .explore = {.weight = 3,
                   .lines = [](ExploreChoices&) -> Lines {
                     return {std::string(kSevenSeconds), "expect count 1 after=7.000s"};
                   }}},
      {.words = "expect matching",
       .usage = "expect matching REGEX",
       .help = "the next trace line matching REGEX (ECMAScript) must exist by now",
       .parse = [](Cursor& c, C& cmd, P) { patternText(c, cmd); },
       .run = expect,
       .section = "expectations",
       .details = "As `expect`, with a pattern (ECMAScript regular expression, as in JavaScript) "
                  "searched in the line instead of a text. A bad pattern is an error of its line.",
       .explore = {.weight = 3,
                   .lines = [](ExploreChoices&) -> Lines {
                     return {std::string(kSevenSeconds), R"(expect matching after=7\.0+s$)"};
                   }}},
      {.words = "say",
       .usage = "say TEXT",
       .help = "prints TEXT into the timeline, as a heading for what follows",
       .parse = say,
       .run = [](RunContext& run, const C& cmd) -> Failure {
         run.device.log(kNoteArea, Direction::world, cmd.text);
         return std::nullopt;
       },
       .section = "notes",
       .details = "Prints TEXT into the timeline as a line of its own in the area `note` "
                  "(`00:01.000  note   •  TEXT`), a heading for what follows, so that a person "
                  "reading the timeline can follow the story. In a Mermaid diagram it is a note "
                  "across all participants. A TEXT that is one quoted string keeps its leading "
                  "blanks; otherwise the rest of the line is the text, quotes and all.",
       .examples = {"say 2. The other side hangs up: the page tells the app, and the call screen "
                    "ends the call",
                    R"(say "  an indented note")"},
       .explore = {.weight = 4, .forms = {"say explored step"}}},
  };
}

}  // namespace velto::sim::scenario
