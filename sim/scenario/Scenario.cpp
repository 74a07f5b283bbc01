#include "sim/scenario/Scenario.h"

#include <fmt/format.h>

#include <filesystem>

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

std::optional<Command> parseLine(std::string_view line, int lineNumber, std::string* error,
                                 const p::AppProfile& app, std::string_view folder) {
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
      spec.parse(cursor, command, ParseContext{app, folder});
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

ParseResult parse(std::string_view text, std::string name, const p::AppProfile& app) {
  text = withoutByteOrderMark(text);
  ParseResult result;
  result.script.name = name;
  const std::string folder = std::filesystem::path(name).parent_path().string();
  int number = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    ++number;
    std::string error;
    if (auto command = parseLine(text.substr(at, stop - at), number, &error, app, folder)) {
      if (!isDeclaration(*command)) {
        result.script.commands.push_back(std::move(*command));
      } else if (!result.script.commands.empty()) {
        // The phone boots with them, so nothing may happen before them.
        result.errors.push_back(
            ParseError{name, number,
                       fmt::format("'{}' belongs at the top of the scenario, before line {}'s '{}'",
                                   command->name(), result.script.commands.front().line,
                                   result.script.commands.front().name())});
      } else if (auto twice = declare(result.script.declared, *command)) {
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
