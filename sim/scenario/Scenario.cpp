#include "sim/scenario/Scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "sim/scenario/Parsing.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

using Group = std::vector<const CommandSpec*>;

Group commandsOf(std::string_view group) {
  Group out;
  for (const auto& spec : commands()) {
    if (spec.group() == group) {
      out.push_back(&spec);
    }
  }
  return out;
}

// A group whose word is a command of its own ("expect") besides those of two words.
const CommandSpec* oneWordCommand(const Group& group) {
  for (const auto* spec : group) {
    if (spec->name().empty()) {
      return spec;
    }
  }
  return nullptr;
}

[[noreturn]] void failUnknownCommand(std::string_view word) {
  std::vector<std::string> groups;
  for (const auto& spec : commands()) {
    if (std::find(groups.begin(), groups.end(), spec.group()) == groups.end()) {
      groups.emplace_back(spec.group());
    }
  }
  // A command's second word on its own ("answer") is a likely slip for the whole command, where
  // the group's word alone is no command.
  for (const auto& spec : commands()) {
    if (spec.name() == word && !word.empty() && !oneWordCommand(commandsOf(spec.group()))) {
      fail(fmt::format("unknown command '{}'; did you mean '{}'?", word, spec.words));
    }
  }
  if (auto best = nearest(word, groups)) {
    fail(fmt::format("unknown command '{}'; did you mean '{}'?", word, *best));
  }
  fail(fmt::format("unknown command '{}'; the commands start with {}", word, join(groups)));
}

// The command the line's first words name; the cursor is left after them.
const CommandSpec& lookUp(Cursor& cursor) {
  const auto first = cursor.word();
  const Group group = commandsOf(first);
  if (group.empty()) {
    failUnknownCommand(first);
  }
  const auto second = cursor.peekWord();
  for (const auto* spec : group) {
    if (!spec->name().empty() && spec->name() == second) {
      cursor.word();
      return *spec;
    }
  }
  if (const auto* whole = oneWordCommand(group)) {
    return *whole;
  }
  std::vector<std::string> names;
  for (const auto* spec : group) {
    names.emplace_back(spec->name());
  }
  if (second.empty()) {
    fail(fmt::format("'{}' needs one of: {}", first, join(names)));
  }
  failChoice(fmt::format("'{}' command", first), second, names, fmt::format("{} ", first));
}

}  // namespace

std::string_view Command::name() const {
  return spec != nullptr ? spec->words : std::string_view();
}

std::optional<Command> parseLine(
    std::string_view line, int lineNumber, std::string* error, const p::AppProfile& app,
    std::string_view folder, const std::map<std::string, std::string, std::less<>>* scriptsRead) {
  const auto text = trim(line);
  if (text.empty() || text.front() == '#') {
    return std::nullopt;
  }
  Command command;
  command.line = lineNumber;
  command.source = std::string(text);
  Cursor cursor(text);
  try {
    const auto& spec = lookUp(cursor);
    command.spec = &spec;
    if (spec.parse != nullptr) {
      spec.parse(cursor, command, ParseContext{app, folder, scriptsRead});
    } else {
      expectEnd(cursor, spec.words);
    }
  } catch (const LineError& e) {
    *error = e.message;
    return std::nullopt;
  }
  return command;
}

std::string ParseError::text() const {
  return fmt::format("{}:{}: {}", file, line, message);
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.substr(0, kMark.size()) == kMark ? text.substr(kMark.size()) : text;
}

namespace {

// Notes what an expectation of the command numbered `index` reads.
void noteUse(ExpectationUses& uses, const Command& command, std::size_t index) {
  if (!command.name().starts_with("expect")) {
    return;
  }
  if (command.form == ExpectForm::anywhere) {
    uses.lastAnywhere = index;
    return;
  }
  if (command.form == ExpectForm::no) {
    // It reads from the last match or from where it last found its text absent, kept for it.
    uses.lastExpectNo[command.text] = index;
    return;
  }
  uses.lastExpect = index;
}

}  // namespace

ParseResult parse(std::string_view text, std::string name, const p::AppProfile& app) {
  text = withoutByteOrderMark(text);
  ParseResult result;
  auto& script = result.script;
  script.name = name;
  script.text = std::string(text);
  script.folder = std::filesystem::path(name).parent_path().string();
  script.app = app;
  const std::string_view all = script.text;
  // One place a line at most, reserved at once: a growing vector would hold two copies while it
  // grows, its largest cost in a long scenario.
  script.lines.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  int number = 0;
  std::size_t at = 0;
  // Each line is parsed to be checked, then dropped: the run parses it again when it plays it.
  std::optional<std::pair<int, std::string>> firstCommand;  // its line and words, for messages
  while (at <= all.size()) {
    const auto end = all.find('\n', at);
    const auto stop = end == std::string_view::npos ? all.size() : end;
    ++number;
    std::string error;
    if (stop - at > std::numeric_limits<std::uint32_t>::max()) {
      result.errors.push_back(ParseError{name, number, "the line is too long"});
    } else if (auto command =
                   parseLine(all.substr(at, stop - at), number, &error, app, script.folder)) {
      if (!isDeclaration(*command)) {
        if (!firstCommand) {
          firstCommand.emplace(number, std::string(command->name()));
        }
        noteUse(script.uses, *command, script.lines.size());
        if (!command->file.empty()) {
          script.pageScripts.emplace(command->file, command->script);
        }
        script.lines.push_back(CommandLine{at, static_cast<std::uint32_t>(stop - at), number});
      } else if (firstCommand) {
        // The phone boots with them, so nothing may happen before them.
        result.errors.push_back(
            ParseError{name, number,
                       fmt::format("'{}' belongs at the top of the scenario, before line {}'s '{}'",
                                   command->name(), firstCommand->first, firstCommand->second)});
      } else if (auto twice = declare(script.declared, *command)) {
        result.errors.push_back(ParseError{name, number, std::move(*twice)});
      }
    } else if (!error.empty()) {
      result.errors.push_back(ParseError{name, number, std::move(error)});
    }
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 1;
  }
  return result;
}

std::optional<Command> Script::command(std::size_t index, std::string* error) const {
  const auto& where = lines[index];
  auto command = parseLine(std::string_view(text).substr(where.offset, where.length), where.line,
                           error, app, folder, &pageScripts);
  if (!command && error->empty()) {
    *error = "the line no longer holds a command";
  }
  return command;
}

std::vector<Command> Script::commands() const {
  std::vector<Command> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string error;
    if (auto command = this->command(i, &error)) {
      out.push_back(std::move(*command));
    }
  }
  return out;
}

std::vector<CommandHelp> commandHelp() {
  std::vector<CommandHelp> out;
  for (const auto& spec : commands()) {
    out.push_back({spec.usage, spec.help});
  }
  return out;
}

p::FrameInfo defaultPageFrame(const p::AppProfile& app) {
  return p::FrameInfo{true, p::SecurityOrigin{"https", app.serviceHost, 0}};
}

}  // namespace velto::sim::scenario
