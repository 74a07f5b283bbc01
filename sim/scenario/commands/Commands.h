// The scenario commands, each declared once: an entry of its area's table holds its words, its
// usage and help text, how its arguments are read and what it does to the phone. The parser looks
// commands up here by their words (and suggests the nearest ones), the help lists them, and the
// runner plays a command by calling its action. A new command is one more entry in its area's
// table (one of the files beside this one).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui.h"

namespace velto::sim {
class Device;
}

namespace velto::sim::scenario {

class Cursor;
struct Command;
struct Declarations;

// What a command's parser reaches besides its line.
struct ParseContext {
  const platform::AppProfile& app;  // the app's hosts: defaults and examples in messages
  std::string_view folder;          // files the scenario names are relative to it (empty: here)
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
};

// Why the run fails at a command's line; nothing when it goes on.
using Failure = std::optional<std::string>;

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
