// The scenario's own lines: expectations on the trace, which fail the run when they do not hold,
// and notes printed into the timeline.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <regex>
#include <utility>
#include <vector>

#include "sim/Device.h"
#include "sim/scenario/Output.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/Values.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/trace/EventNames.h"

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

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The text with each run of blanks made one space and none at its ends: how an expectation names
// an event ("page  console" names "page console").
std::string singleSpaced(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (isBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) {
      out += ' ';
    }
    blank = false;
    out += c;
  }
  return out;
}

// Whether `line` from `q` on continues as `text` from `i` on, each run of blanks in `text` matching
// a run of one or more blanks in the line.
bool continuesLoosely(std::string_view line, std::size_t q, std::string_view text, std::size_t i) {
  while (i < text.size()) {
    if (isBlank(text[i])) {
      if (q >= line.size() || !isBlank(line[q])) {
        return false;
      }
      while (q < line.size() && isBlank(line[q])) {
        ++q;
      }
      while (i < text.size() && isBlank(text[i])) {
        ++i;
      }
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !isBlank(text[j])) {
      ++j;
    }
    if (line.compare(q, j - i, text.substr(i, j - i)) != 0) {
      return false;
    }
    q += j - i;
    i = j;
  }
  return true;
}

// Whether `line` holds `text`, each run of blanks in `text` matching a run of one or more blanks
// in the line (a leading or trailing run: at least one blank there). Each line is read where the
// text's first word is, without copies: an `expect no` reads every line of a long run.
bool holdsLoosely(std::string_view line, std::string_view text) {
  if (text.find_first_of(" \t") == std::string_view::npos) {
    return line.find(text) != std::string_view::npos;
  }
  std::size_t lead = 0;
  while (lead < text.size() && isBlank(text[lead])) {
    ++lead;
  }
  if (lead == text.size()) {
    return line.find_first_of(" \t") != std::string_view::npos;
  }
  std::size_t end = lead;
  while (end < text.size() && !isBlank(text[end])) {
    ++end;
  }
  const auto first = text.substr(lead, end - lead);
  for (auto p = line.find(first); p != std::string_view::npos; p = line.find(first, p + 1)) {
    if (lead > 0 && (p == 0 || !isBlank(line[p - 1]))) {
      continue;  // leading blanks need blanks before
    }
    if (continuesLoosely(line, p + first.size(), text, end)) {
      return true;
    }
  }
  return false;
}

bool holdsText(std::string_view line, std::string_view text, bool strict) {
  return strict ? line.find(text) != std::string_view::npos : holdsLoosely(line, text);
}

bool names(const TraceEvent& event, std::string_view text, bool strict) {
  return strict ? event.namedBy(text) : event.namedBy(singleSpaced(text));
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
bool holds(const RunContext& run, const Command& command, const TraceEvent& event, bool& named) {
  named = named || names(event, command.text, run.strictWhitespace);
  const auto& line = event.lineFor(named);
  if (command.pattern) {
    return std::regex_search(line, *command.pattern);
  }
  return holdsText(line, command.text, run.strictWhitespace);
}

bool holds(const RunContext& run, const Command& command, const TraceEvent& event) {
  bool named = false;
  return holds(run, command, event, named);
}

// The line numbered `index` becomes the last match.
void matchAt(RunContext& run, const Command& command, std::size_t index) {
  const auto& event = run.device.trace().events()[index];
  run.expectations.from = index + 1;
  run.expectations.named = names(event, command.text, run.strictWhitespace);
}

// The first line from `from` up to `to` (notes aside) that holds what the command expects.
std::optional<std::size_t> find(const RunContext& run, const Command& command, std::size_t from,
                                std::size_t to) {
  const auto& events = run.device.trace().events();
  for (std::size_t i = std::max(from, events.first()); i < std::min(to, events.size()); ++i) {
    if (!isNote(events[i]) && holds(run, command, events[i])) {
      return i;
    }
  }
  return std::nullopt;
}

// For a broken expectation: the first line from `from` to `to` that holds the text only in what
// the page wrote, and why that does not count; empty when there is none.
std::string pageOnly(RunContext& run, const Command& command, std::size_t from, std::size_t to) {
  const auto& events = run.device.trace().events();
  for (std::size_t i = std::max(from, events.first()); i < std::min(to, events.size()); ++i) {
    bool named = true;
    if (!isNote(events[i]) && !holds(run, command, events[i]) &&
        holds(run, command, events[i], named)) {
      return fmt::format(
          "  only what the page wrote holds it here, which counts for an expectation that names "
          "the event (\"{}\"):\n    {}\n",
          events[i].event, events[i].line());
    }
  }
  return {};
}

// For a broken expectation that reads from the last match: a line before it that held the text,
// as when two events are expected in the order they did not come in; empty when none is held.
std::string earlier(RunContext& run, const Command& command) {
  const auto from = run.expectations.from;
  if (from == 0) {
    return {};
  }
  const auto found = find(run, command, 0, from);
  if (!found) {
    return {};
  }
  const auto& line = run.device.trace().events()[*found].line();
  return fmt::format(
      "  it appeared earlier, at {}, before the line matched before (expectations read in order; "
      "`expect anywhere` reads every line):\n    {}\n",
      line.substr(0, line.find(' ')), line);
}

std::string notMet(RunContext& run, const Command& command) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  const std::string since = from == 0 ? std::string("in the trace")
                                      : fmt::format("after the line matched before ({})",
                                                    Trace::lineOf(events[from - 1]));
  return fmt::format(
      "{}:{}: expectation not met: {}\n  no line {} {} \"{}\"; the last trace "
      "lines:\n{}{}{}",
      run.scenario, command.line, command.source, since, command.pattern ? "matches" : "contains",
      command.text, lastLines(run.device, kContextLines),
      pageOnly(run, command, from, events.size()), earlier(run, command));
}

// The line the previous expectation matched, or the start of the trace when none did.
std::string previousMatch(RunContext& run) {
  const auto from = run.expectations.from;
  return from == 0 ? std::string("the start of the trace")
                   : fmt::format("the line matched before ({})",
                                 Trace::lineOf(run.device.trace().events()[from - 1]));
}

// Each form: whether it holds now (a form that moves the match moves it), and why not.
struct Check {
  bool met = false;
  std::string why;  // when not met, unless asked not to
};

// `explain`: the message is wanted (the last try); a wait tries often and needs none.
Check checkLine(RunContext& run, const Command& command, bool explain) {
  if (const auto found = find(run, command, run.expectations.from, SIZE_MAX)) {
    matchAt(run, command, *found);
    return {true, {}};
  }
  return {false, explain ? notMet(run, command) : std::string()};
}

Check checkAnywhere(RunContext& run, const Command& command, bool explain) {
  if (find(run, command, 0, SIZE_MAX)) {
    return {true, {}};
  }
  if (!explain) {
    return {};
  }
  const auto& events = run.device.trace().events();
  return {
      false,
      fmt::format("{}:{}: expectation not met: {}\n  no line since the run began {} \"{}\"; "
                  "the last trace lines:\n{}{}",
                  run.scenario, command.line, command.source,
                  command.pattern ? "matches" : "contains", command.text,
                  lastLines(run.device, kContextLines), pageOnly(run, command, 0, events.size()))};
}

// No line since the last match holds the text.
// Lines an earlier `expect no` of the same text cleared are not read again.
Check checkNo(RunContext& run, const Command& command, bool explain) {
  const auto& events = run.device.trace().events();
  auto& clearTo = run.expectations.clearTo[command.text];
  if (const auto found =
          find(run, command, std::max(run.expectations.from, clearTo), events.size())) {
    if (!explain) {
      return {};
    }
    return {false, fmt::format("{}:{}: expectation not met: {}\n  this line {} \"{}\":\n    {}\n  "
                               "the last trace lines:\n{}",
                               run.scenario, command.line, command.source,
                               command.pattern ? "matches" : "contains", command.text,
                               events[*found].line(), lastLines(run.device, kContextLines))};
  }
  clearTo = events.size();
  return {true, {}};
}

// The line the previous expectation matched holds the text too; the match stays on it.
Check checkSame(RunContext& run, const Command& command, bool explain) {
  const auto from = run.expectations.from;
  if (from == 0) {
    return {false,
            fmt::format("{}:{}: expectation not met: {}\n  no expectation has matched a line yet",
                        run.scenario, command.line, command.source)};
  }
  const auto& event = run.device.trace().events()[from - 1];
  // The line is the one matched: a fact of what the page wrote may follow an expectation that
  // named the event.
  bool named = run.expectations.named;
  if (holds(run, command, event, named)) {
    run.expectations.named = named;
    return {true, {}};
  }
  if (!explain) {
    return {};
  }
  return {false,
          fmt::format(
              "{}:{}: expectation not met: {}\n  the line matched before does not contain \"{}\":"
              "\n    {}\n{}",
              run.scenario, command.line, command.source, command.text, event.line(),
              pageOnly(run, command, from - 1, from))};
}

// The first line after the previous match (notes aside) holds the text, and becomes the match.
Check checkNext(RunContext& run, const Command& command, bool explain) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  std::size_t i = from;
  while (i < events.size() && isNote(events[i])) {
    ++i;
  }
  if (i < events.size() && holds(run, command, events[i])) {
    matchAt(run, command, i);
    return {true, {}};
  }
  if (!explain) {
    return {};
  }
  if (i == events.size()) {
    return {false, fmt::format("{}:{}: expectation not met: {}\n  no line follows {} yet",
                               run.scenario, command.line, command.source, previousMatch(run))};
  }
  return {false, fmt::format("{}:{}: expectation not met: {}\n  the line after {} does not "
                             "contain \"{}\":\n    {}\n{}",
                             run.scenario, command.line, command.source, previousMatch(run),
                             command.text, events[i].line(), pageOnly(run, command, i, i + 1))};
}

// Exactly `count` lines after the previous match, up to now, hold the text; the last of them
// becomes the match.
Check checkCount(RunContext& run, const Command& command, bool explain) {
  const auto& events = run.device.trace().events();
  const auto from = run.expectations.from;
  std::size_t seen = 0;
  std::size_t last = 0;
  for (std::size_t i = std::max(from, events.first()); i < events.size(); ++i) {
    if (!isNote(events[i]) && holds(run, command, events[i])) {
      ++seen;
      last = i;
    }
  }
  if (seen == command.count) {
    matchAt(run, command, last);
    return {true, {}};
  }
  if (!explain) {
    return {};
  }
  return {false,
          fmt::format("{}:{}: expectation not met: {}\n  {} line{} after {} {} \"{}\", not {}; "
                      "the last trace lines:\n{}{}{}",
                      run.scenario, command.line, command.source, seen, seen == 1 ? "" : "s",
                      previousMatch(run),
                      command.pattern ? (seen == 1 ? "matches" : "match")
                                      : (seen == 1 ? "contains" : "contain"),
                      command.text, command.count, lastLines(run.device, kContextLines),
                      pageOnly(run, command, from, events.size()),
                      seen < command.count ? earlier(run, command) : std::string())};
}

Check check(RunContext& run, const Command& command, bool explain) {
  switch (command.form) {
    case ExpectForm::line:
      return checkLine(run, command, explain);
    case ExpectForm::next:
      return checkNext(run, command, explain);
    case ExpectForm::same:
      return checkSame(run, command, explain);
    case ExpectForm::count:
      return checkCount(run, command, explain);
    case ExpectForm::no:
      return checkNo(run, command, explain);
    case ExpectForm::anywhere:
      return checkAnywhere(run, command, explain);
    case ExpectForm::page:
      break;  // not of the trace: `expectPage` waits for it
  }
  return {};
}

Failure expect(RunContext& run, const Command& command) {
  auto result = check(run, command, true);
  if (result.met) {
    return std::nullopt;
  }
  return std::move(result.why);
}

// The page's expression is looked at again at least this often, on the phone's time: what the page
// changes on a timer of its own moves no task of the phone's.
constexpr Duration kPageLook = std::chrono::milliseconds(50);

std::string pageNotMet(const RunContext& run, const Command& command, const PageValue& last,
                       std::string_view why) {
  std::string told;
  switch (last.outcome) {
    case PageValue::Outcome::value:
      told = fmt::format("its last value: {}", last.text);
      break;
    case PageValue::Outcome::thrown:
      told = fmt::format("it threw: {}", last.text);
      break;
    case PageValue::Outcome::notRun:
      told = fmt::format("it could not be evaluated: {}", last.text);
      break;
  }
  return fmt::format(
      "{}:{}: expectation not met: {}\n  the page expression {}; {}\n  the last trace "
      "lines:\n{}",
      run.scenario, command.line, command.source, why, told, lastLines(run.device, kContextLines));
}

// Evaluates the page's expression each time the phone's time moves, and at least every
// `kPageLook`, until it is truthy or the duration is over. An exception counts as not yet (the
// element it reads may come later), except a syntax error, which no wait mends.
Failure expectPage(RunContext& run, const Command& command) {
  const auto expression = command.payload.expand(run.device.loop().now());
  auto& time = run.device.time();
  PageValue last{PageValue::Outcome::notRun, "no try ended"};
  const auto holds = [&] {
    last = evaluateInPage(run, expression);
    return last.holds() || last.unparsable();
  };
  const auto end = time.now() + command.duration;
  for (;;) {
    const auto left = end - time.now();
    if (time.waitUntil(holds, std::min(left, kPageLook))) {
      if (last.holds()) {
        return std::nullopt;
      }
      return pageNotMet(run, command, last, "cannot be read");
    }
    if (run.device.outOfTime()) {
      return std::nullopt;  // the run ends with its own failure line
    }
    if (time.now() >= end) {
      break;
    }
  }
  return pageNotMet(run, command, last,
                    fmt::format("was not truthy within {}", formatDuration(command.duration)));
}

// Lets time pass until the expectation holds or the duration is over: on virtual time one that
// already holds costs no time. `expect within D no TEXT` is the other way round: the time passes
// unless a line holding TEXT comes first.
Failure expectWithin(RunContext& run, const Command& command) {
  if (command.form == ExpectForm::page) {
    return expectPage(run, command);
  }
  if (command.form == ExpectForm::no) {
    const bool came = run.device.time().waitUntil([&] { return !check(run, command, false).met; },
                                                  command.duration);
    if (!came || run.device.outOfTime()) {
      return std::nullopt;
    }
    return expect(run, command);
  }
  if (run.device.time().waitUntil([&] { return check(run, command, false).met; },
                                  command.duration)) {
    return std::nullopt;
  }
  if (run.device.outOfTime()) {
    return std::nullopt;  // the run ends with its own failure line
  }
  return expect(run, command);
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
  command.form = ExpectForm::count;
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

// Fails the line when its first word looks like a misspelt form word and what follows fits that
// form (`expect withn 5s X`, `expect cout 2 X`, `expect matchng X`): a text that happens to start
// with a word near one (`expect name=…`) stays a text.
void noMisspeltForm(Cursor& cursor) {
  Cursor probe = cursor;
  const auto first = probe.word();
  const auto second = probe.peekWord();
  const auto best = nearest(first, {"within", "count", "matching", "anywhere"});
  // A quoted text is the text, whatever its words.
  if (!best || first.size() < 4 || first.front() == '"') {
    return;
  }
  std::size_t number = 0;
  const bool fits = (*best == "within" && parseDuration(second).has_value()) ||
                    (*best == "count" &&
                     std::from_chars(second.data(), second.data() + second.size(), number).ptr ==
                         second.data() + second.size() &&
                     !second.empty()) ||
                    ((*best == "matching" || *best == "anywhere") && !second.empty());
  if (fits) {
    fail(fmt::format(
        "unknown expectation '{}'; did you mean 'expect {}'? (for a text that starts with it, "
        "quote the text)",
        first, *best));
  }
}

void plainText(Cursor& cursor, Command& command) {
  noMisspeltForm(cursor);
  expectedText(cursor, command, "'expect' needs the text of a trace line");
}

// Whether `text` (from `page` on) begins with the name of a trace event of the page or the web
// area, as a whole word: `page loaded …` is a trace text, `page errors.length` an expression.
bool namesPageEvent(std::string_view text) {
  const auto spaced = singleSpaced(text);
  const auto begins = [&](std::string_view name) {
    if (!std::string_view(spaced).starts_with(name)) {
      return false;
    }
    if (spaced.size() == name.size()) {
      return true;
    }
    const char next = spaced[name.size()];
    return !(std::isalnum(static_cast<unsigned char>(next)) != 0 || next == '_' || next == '$');
  };
  return std::ranges::any_of(event::web::all, begins) ||
         std::ranges::any_of(event::page::all, begins);
}

// `expect within DURATION page EXPR` (or `page eval EXPR`): true when the line is a page
// expression, which it then holds.
bool pageExpression(Cursor& cursor, Command& command) {
  Cursor probe = cursor;
  if (probe.word() != "page") {
    return false;
  }
  const auto whole = Cursor(cursor).rest();
  if (probe.peekWord() == "eval") {
    probe.word();
  } else if (namesPageEvent(whole)) {
    return false;
  }
  const auto expression = probe.rest();
  if (expression.empty()) {
    fail(
        "'expect within DURATION page' needs a JavaScript expression, such as "
        "expect within 5s page document.title === 'Connected'");
  }
  command.form = ExpectForm::page;
  command.text = std::string(expression);
  command.payload = makeTemplate(std::string(expression));
  cursor = probe;
  cursor.rest();
  return true;
}

// `expect within DURATION`, then any form of `expect`.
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
  const auto form = cursor.peekWord();
  if (form == "within") {
    fail("'expect within' takes one duration");
  }
  if (form == "count") {
    cursor.word();
    countText(cursor, command);
    return;
  }
  if (pageExpression(cursor, command)) {
    return;
  }
  if (form == "matching") {
    cursor.word();
    patternText(cursor, command);
    return;
  }
  for (const auto& [name, value] :
       {std::pair{"no", ExpectForm::no}, std::pair{"same", ExpectForm::same},
        std::pair{"next", ExpectForm::next}, std::pair{"anywhere", ExpectForm::anywhere}}) {
    if (form == name) {
      cursor.word();
      command.form = value;
      expectedText(cursor, command,
                   fmt::format("'expect within {} {}' needs the text of a trace line", word, name));
      return;
    }
  }
  noMisspeltForm(cursor);
  expectedText(cursor, command,
               "'expect within' needs the text of a trace line after its duration");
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

bool lineHolds(const TraceEvent& event, std::string_view text, bool strictWhitespace) {
  return holdsText(event.lineFor(names(event, text, strictWhitespace)), text, strictWhitespace);
}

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
       .parse = [](Cursor& c, C& cmd, P) { plainText(c, cmd); },
       .run = expect,
       .section = "expectations",
       .details = "A trace line after the one the previous `expect` matched (from the first line "
                  "at the start) contains TEXT. That line becomes the new match. A run of blanks "
                  "in TEXT matches any run of blanks in the line (`--strict-whitespace`: only the "
                  "same blanks), so `fulfill action=answer` finds the trace's two spaces. A first "
                  "word that looks like a misspelt form (`expect withn 5s …`) is an error of its "
                  "line; quote a text that starts with one. When no line after the match holds "
                  "TEXT but one before it did, the failure names that line and its time.",
       .explore = {.weight = 4,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     if (choose.chance(50)) {
                       return {"call action-timeout 10s",
                               "expect system times out actions after  after=10.000s"};
                     }
                     return {std::string(kSevenSeconds), "expect after=7.000s"};
                   }}},
      {.words = "expect within",
       .usage = "expect within DURATION [FORM] TEXT",
       .help = "waits up to DURATION for any expectation to hold (FORM: matching, count N, no, "
               "same, next, anywhere), or for a page expression (page EXPR) to be truthy",
       .parse = [](Cursor& c, C& cmd, P) { withinText(c, cmd); },
       .run = expectWithin,
       .section = "expectations",
       .forms = {{"expect within DURATION TEXT",
                  "As `expect`, but it lets time pass until such a line appears, for at most "
                  "DURATION; the run fails when none has by then."},
                 {"expect within DURATION matching REGEX", "As `expect matching`, waiting so."},
                 {"expect within DURATION count N TEXT",
                  "Waits until exactly N lines after the previous match contain TEXT."},
                 {"expect within DURATION anywhere TEXT",
                  "Waits until any line since the run began contains TEXT."},
                 {"expect within DURATION next TEXT", "Waits for the line right after the match."},
                 {"expect within DURATION same TEXT",
                  "As `expect same`; the matched line does not change, so it holds at once or "
                  "not at all."},
                 {"expect within DURATION no TEXT",
                  "Lets DURATION pass, failing as soon as a line after the previous match "
                  "contains TEXT."},
                 {"expect within DURATION page EXPR",
                  "Waits until the JavaScript expression EXPR is truthy in the page shown "
                  "(evaluated as `page eval` does, untraced), trying each time the phone's time "
                  "moves and at least every 50 ms of it. When the time is up the run fails, "
                  "naming the last value, or the exception when the last try threw (a throw "
                  "counts as not yet, and is no page error); a syntax error fails at once. When "
                  "the text from `page` on begins with the name of a trace event (`page loaded`, "
                  "`page console`, `page error`, `page value`, …) as a whole word, it is a trace "
                  "text as above; `page eval EXPR` is always an expression."}},
       .examples = {"expect within 5s matching uuid=[0-9a-f-]{36}",
                    "expect within 2s no page error",
                    "expect within 5s page document.querySelector('#status').textContent === "
                    "'Connected'",
                    "expect within 5s page eval loaded === true"},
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
             cmd.form = ExpectForm::no;
             expectedText(c, cmd, "'expect no' needs the text no trace line may hold");
           },
       .run = expect,
       .section = "expectations",
       .details = "No trace line after the previous match, up to now, contains TEXT.",
       .explore = {.weight = 7, .forms = {R"(expect no "a text no trace line holds")"}}},
      {.words = "expect same",
       .usage = "expect same TEXT",
       .help = "the line the previous expectation matched contains TEXT as well",
       .parse =
           [](Cursor& c, C& cmd, P) {
             cmd.form = ExpectForm::same;
             expectedText(c, cmd, "'expect same' needs the text the matched line also holds");
           },
       .run = expect,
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
             cmd.form = ExpectForm::next;
             expectedText(c, cmd, "'expect next' needs the text of the next trace line");
           },
       .run = expect,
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
       .run = expect,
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
      {.words = "expect anywhere",
       .usage = "expect anywhere TEXT",
       .help = "some trace line since the run began contains TEXT; the match does not move",
       .parse =
           [](Cursor& c, C& cmd, P) {
             cmd.form = ExpectForm::anywhere;
             expectedText(c, cmd, "'expect anywhere' needs the text of a trace line");
           },
       .run = expect,
       .section = "expectations",
       .details = "Some trace line since the run began, before or after the previous match, "
                  "contains TEXT; the match stays where it is. For events whose order does not "
                  "matter. Until its last `expect anywhere` has played, a run keeps every line.",
       // A text the other forms never look for: the line this one finds is not the match, so
       // a later `expect next after=7.000s` must not meet it.
       .explore = {.weight = 2,
                   .lines = [](ExploreChoices&) -> Lines {
                     return {"call action-timeout 6s", "expect anywhere after=6.000s"};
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
