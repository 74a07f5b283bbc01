// The scenario commands, each declared once: an entry of its area's table holds its words, its
// usage and help text, how its arguments are read, what it does to the phone, its part of the
// command reference in docs/scenarios.md and how the explorer plays it. The parser looks commands
// up here by their words (and suggests the nearest ones), the help lists them, the runner plays a
// command by calling its action, `velto-command-reference` writes the reference and
// `velto-explore` draws its steps from them. A new command is one more entry in its area's table
// (one of the files beside this one).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui.h"
#include "sim/web/PageValue.h"

namespace velto::sim {
class Device;
struct TraceEvent;
}  // namespace velto::sim

namespace velto::sim::scenario {

class Cursor;
struct Command;
struct Declarations;

// What a command's parser reaches besides its line.
struct ParseContext {
  const platform::AppProfile& app;  // the app's hosts: defaults and examples in messages
  std::string_view folder;          // files the scenario names are relative to it (empty: here)
  // The page scripts read when the script was first parsed, by file as written: a line parsed
  // again as it plays serves what was read then, not what the file holds now. None: read them.
  const std::map<std::string, std::string, std::less<>>* scriptsRead = nullptr;
};

// How far expectations have read the trace, so that a long run reads each line once per text.
struct ExpectCursor {
  std::size_t from = 0;  // the first trace line the next `expect` looks at
  // Whether the expectation that matched the line before `from` named its event, so that an
  // `expect same` may read what the page wrote in it.
  bool named = false;
  // For each `expect no` text, the line up to which none since `from` holds it.
  std::map<std::string, std::size_t, std::less<>> clearTo;
};

// What a command's action reaches.
struct RunContext {
  Device& device;
  const platform::AppProfile& app;  // the app's message channel and hosts
  const std::string& scenario;      // its name, for messages
  ExpectCursor& expectations;
  // Blanks in an expected text match only the same blanks (`--strict-whitespace`), not any run.
  bool strictWhitespace = false;
};

// Whether `event`'s line holds `text` where an expectation of that text may find it (what the
// page wrote only when the text names the event). A run of blanks in `text` matches any run of
// blanks in the line unless `strictWhitespace`.
bool lineHolds(const TraceEvent& event, std::string_view text, bool strictWhitespace);

// Why the run fails at a command's line; nothing when it goes on.
using Failure = std::optional<std::string>;

// The tool's look at the page shown: `expression`'s value in the page's own world, its answer
// waited for (on virtual time, without moving the phone's time while the engine works on it).
PageValue evaluateInPage(RunContext& run, const std::string& expression);

// The lines of a scenario, as the explorer makes them.
using Lines = std::vector<std::string>;

// What the explorer hands an entry to make its lines with (explore/Generator.cpp): its random
// choices, and arguments picked so that the events of a run meet: few call ids, reused after
// their call ended, messages of every type from every kind of sender, pages that misbehave.
class ExploreChoices {
 public:
  virtual ~ExploreChoices() = default;
  // A number in [0, n); n > 0.
  virtual std::size_t below(std::size_t n) = 0;
  virtual const platform::AppProfile& app() const = 0;
  // One of the few call ids, well-formed (a `call answer UUID`).
  virtual std::string callUuid() = 0;
  // An id for a message or a push: mostly one of the few, now and then in capitals or malformed.
  virtual std::string messageId() = 0;
  // A DURATION, at most 800 ms when `shortOnly`, up to 31 s otherwise.
  virtual std::string duration(bool shortOnly) = 0;
  // A `push voip` payload, good or malformed.
  virtual std::string pushPayload() = 0;
  // A page message of any type, as JSON text.
  virtual std::string message() = 0;
  // Where a posted message comes from, as `page post` writes it after the message (" from
  // ORIGIN", " subframe", both, or nothing).
  virtual std::string sender() = 0;
  // Any text of at most `limit` bytes as a JSON string, its `${` escaped.
  virtual std::string rawText(std::size_t limit) = 0;
  // A line of the page's own JavaScript (`page run`): controls, posts, replaced functions.
  virtual std::string pageScript() = 0;
  // A link as a page holds one: absolute or relative, trusted or not, any scheme and port.
  virtual std::string link() = 0;
  // A misbehaving page's file (explore/pages), as a JSON string.
  virtual std::string pageFile() = 0;

  bool chance(unsigned percent) { return below(100) < percent; }
  template <class Items>
  const auto& pick(const Items& items) {
    return items[below(std::size(items))];
  }
};

// How the explorer plays a command. Without `lines` nor `forms` it plays the command's words.
struct Exploration {
  // How often, against the other commands' weights; 0: never (a declaration, read before the
  // phone boots, is no step of a run).
  unsigned weight = 0;
  std::vector<std::string_view> forms;  // whole lines, one picked a step
  // Or the lines of a step: usually one line, a burst now and then, or the command after the one
  // whose trace line it needs.
  Lines (*lines)(ExploreChoices& choose) = nullptr;
};

// One row of the command reference: a form of the command and what it does, in Markdown.
struct ReferenceRow {
  std::string_view form;
  std::string_view text;
};

// A part of the command reference in docs/scenarios.md: the table of its commands and their
// examples, written between the markers `<!-- commands: NAME ... -->` and
// `<!-- end of commands: NAME -->`.
struct ReferenceSection {
  std::string_view name;
  std::string_view subject = "command";       // the first column's heading
  std::string_view outcome = "what happens";  // the second's
};

// The parts in the order they are listed (the document places each).
const std::vector<ReferenceSection>& referenceSections();

struct CommandSpec {
  // "call answer": the group's word, then the command's own; one word when the group's word is
  // the whole command ("wait").
  std::string_view words;
  std::string_view usage;  // "call answer [UUID]"
  std::string_view help;   // what the command does, for `help`
  // Reads what follows the words into the command; fails the line (`fail`) when it cannot.
  void (*parse)(Cursor& cursor, Command& command, const ParseContext& context);
  // Plays the command on the phone; the runner then runs what became due.
  Failure (*run)(RunContext& context, const Command& command);

  // Its part of the command reference (docs/scenarios.md, `ReferenceSection::name`).
  std::string_view section;
  // What it does, for the reference's row of `usage`; for a command of several forms,
  // `forms` holds a row for each instead.
  std::string_view details;
  std::vector<ReferenceRow> forms;
  // Lines the reference shows below the section's table; each parses.
  std::vector<std::string_view> examples;
  Exploration explore;

  std::string_view group() const { return words.substr(0, words.find(' ')); }
  // Empty for a one-word command.
  std::string_view name() const {
    const auto blank = words.find(' ');
    return blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
  }
};

// Every command, in the order the help lists them.
const std::vector<CommandSpec>& commands();

// The areas' tables, which `commands` puts together in this order.
std::vector<CommandSpec> appCommands();          // the app opens, time passes
std::vector<CommandSpec> pushCommands();         // the push service
std::vector<CommandSpec> callCommands();         // the call screen and the audio session
std::vector<CommandSpec> webCommands();          // the network, page loads, the user's taps
std::vector<CommandSpec> pageCommands();         // what the web page does, what is served
std::vector<CommandSpec> bundleCommands();       // the app's bundle
std::vector<CommandSpec> expectationCommands();  // expectations and notes
std::vector<CommandSpec> useCommands();          // what a scenario declares at its top

// A `use` line: parsed as a command, kept in the script's declarations instead of its commands.
bool isDeclaration(const Command& command);
// Adds a declaration; why it cannot be added (declared twice) otherwise.
std::optional<std::string> declare(Declarations& declared, const Command& command);

// A page's script (`page serve`, `use page`), read relative to `folder` when the scenario is
// read, so that a missing file costs no half-run; fails the line when it cannot be read.
std::string readPageScript(const std::string& file, std::string_view folder);

}  // namespace velto::sim::scenario
