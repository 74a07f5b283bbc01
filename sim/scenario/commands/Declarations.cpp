// The scenario's declarations (`use seed`, `use start`, `use page`, `use page-errors`): what it
// needs to replay by itself, written at its top. The parser keeps them apart from the commands;
// the runner applies them before the phone boots, and the command line may not contradict them.
#include "sim/scenario/commands/Declarations.h"

#include <fmt/format.h>

#include <charconv>

#include "sim/scenario/Parsing.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

namespace {

void useSeed(Cursor& cursor, Command& command, const ParseContext&) {
  const auto word = cursor.word();
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, command.seed);
  if (word.empty() || ec != std::errc() || ptr != end) {
    fail(fmt::format("'use seed' needs a whole number from 0 to 18446744073709551615, not '{}'",
                     word));
  }
  expectEnd(cursor, fmt::format("use seed {}", word));
}

void useStart(Cursor& cursor, Command& command, const ParseContext&) {
  const auto word = cursor.word();
  const auto moment = parseUtcTime(word);
  if (!moment) {
    fail(fmt::format(
        "'use start' needs a UTC time from the years {} to {}, such as 2026-03-01T09:00:00Z{}",
        kEarliestStartYear, kLatestStartYear, word.empty() ? "" : fmt::format(", not '{}'", word)));
  }
  command.start = *moment;
  expectEnd(cursor, fmt::format("use start {}", word));
}

void usePage(Cursor& cursor, Command& command, const ParseContext& context) {
  const auto url = cursor.word();
  if (url.empty() || !WebEngine::pageAddress(std::string(url))) {
    fail(
        fmt::format("'use page' needs an absolute URL with a host{}, such as use page https://{}{} "
                    "my-page.js{}",
                    url.empty() ? " and a JavaScript file" : "", context.app.serviceHost,
                    context.app.homePath, url.empty() ? "" : fmt::format(", not '{}'", url)));
  }
  command.text = std::string(url);
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'use page' needs a JavaScript file after its URL");
  }
  command.file = maybeQuoted(rest, "the file name");
  command.script = readPageScript(command.file, context.folder);
}

// Reached only where a line is played on its own (the interactive prompt): the phone has booted.
Failure onlyAtTop(RunContext& run, const Command& command) {
  return fmt::format(
      "{}:{}: {}: a declaration belongs at the top of a scenario file, before the phone boots",
      run.scenario, command.line, command.source);
}

// Pages are told apart as the engine serves them: by their address without query and fragment.
std::string normalized(const std::string& url) {
  return WebEngine::pageAddress(url).value_or(url);
}

}  // namespace

// Declarations are read before the phone boots: no step the explorer plays.
std::vector<CommandSpec> useCommands() {
  return {
      {.words = "use seed",
       .usage = "use seed N",
       .help = "at the top: the scenario plays with this seed (as --seed N does)",
       .parse = useSeed,
       .run = onlyAtTop,
       .section = "declarations",
       .details = "The run plays with this seed, as `--seed N` does.",
       .examples = {"use seed 7"}},
      {.words = "use start",
       .usage = "use start ISO-8601",
       .help = "at the top: the phone's clock starts at this UTC time (as --start does)",
       .parse = useStart,
       .run = onlyAtTop,
       .section = "declarations",
       .details = "The phone's clock starts at this UTC time, as `--start` does.",
       .examples = {"use start 2026-03-01T09:00:00Z"}},
      {.words = "use page",
       .usage = "use page URL FILE",
       .help =
           "at the top: the JavaScript page in FILE is served at URL from boot (as --page does)",
       .parse = usePage,
       .run = onlyAtTop,
       .section = "declarations",
       .details = "The JavaScript page in FILE is served at URL from boot, as `--page URL=FILE` "
                  "does (FILE relative to the scenario's folder, read when the scenario is read; "
                  "URL absolute, with a host). The timeline names it first, and the run fails if "
                  "the app never loads it (see the timeline).",
       .examples = {"use page https://app.velto.example/app pages/my-page.js"}},
      {.words = "use page-errors",
       .usage = "use page-errors",
       .help = "at the top: the page's uncaught errors are expected (world lines), not failures",
       .run = onlyAtTop,
       .section = "declarations",
       .details = "The scenario expects the pages to throw: their uncaught errors are world lines "
                  "(`web • page error …`), not failures.",
       .examples = {"use page-errors"}},
  };
}

bool isDeclaration(const Command& command) {
  return command.spec != nullptr && command.spec->group() == "use";
}

std::optional<std::string> declare(Declarations& declared, const Command& command) {
  const auto again = [](std::string_view what, int line) {
    return fmt::format("{} is declared already, at line {}", what, line);
  };
  const auto name = command.spec->name();
  if (name == "seed") {
    if (declared.seed) {
      return again("the seed", declared.seedLine);
    }
    declared.seed = command.seed;
    declared.seedLine = command.line;
  } else if (name == "start") {
    if (declared.start) {
      return again("the start", declared.startLine);
    }
    declared.start = command.start;
    declared.startLine = command.line;
  } else if (name == "page-errors") {
    if (declared.pageErrorsLine != 0) {
      return again("'use page-errors'", declared.pageErrorsLine);
    }
    declared.pageErrorsLine = command.line;
  } else {
    for (const auto& page : declared.pages) {
      if (normalized(page.url) == normalized(command.text)) {
        return again(fmt::format("a page at {}", command.text), page.line);
      }
    }
    declared.pages.push_back({command.line, command.text, command.file, command.script});
  }
  return std::nullopt;
}

RunOptions withDeclarations(const Script& script, RunOptions options) {
  const auto& declared = script.declared;
  options.seed = declared.seed.value_or(options.seed);
  options.start = declared.start.value_or(options.start);
  options.pageErrorsExpected = options.pageErrorsExpected || declared.pageErrorsLine != 0;
  for (const auto& page : declared.pages) {
    // A page the command line repeats is served once, as the scenario names it, so that the
    // timeline is the one a plain run gives.
    std::erase_if(options.pages, [&](const PageSource& given) {
      return normalized(given.url) == normalized(page.url);
    });
    options.pages.push_back(PageSource::script(page.url, page.script, page.file));
  }
  return options;
}

std::vector<std::string> declarationConflicts(const Script& script, const GivenValues& given,
                                              bool update) {
  const auto& declared = script.declared;
  std::vector<std::string> out;
  const auto conflict = [&](int line, const std::string& declaration, const std::string& option) {
    out.push_back(
        fmt::format("{}:{}: the scenario declares '{}' but the command line gives {}: "
                    "drop one of them",
                    script.name, line, declaration, option));
  };
  const auto undeclared = [&](const std::string& option, const std::string& declaration) {
    out.push_back(fmt::format(
        "{}: --update with {}: a golden trace must replay without it; declare '{}' at the top "
        "of the scenario instead",
        script.name, option, declaration));
  };
  if (given.seed && declared.seed && *given.seed != *declared.seed) {
    conflict(declared.seedLine, fmt::format("use seed {}", *declared.seed),
             fmt::format("--seed {}", *given.seed));
  } else if (given.seed && !declared.seed && update) {
    undeclared(fmt::format("--seed {}", *given.seed), fmt::format("use seed {}", *given.seed));
  }
  if (given.start && declared.start && *given.start != *declared.start) {
    conflict(declared.startLine, fmt::format("use start {}", formatUtcTime(*declared.start)),
             fmt::format("--start {}", formatUtcTime(*given.start)));
  } else if (given.start && !declared.start && update) {
    undeclared(fmt::format("--start {}", formatUtcTime(*given.start)),
               fmt::format("use start {}", formatUtcTime(*given.start)));
  }
  for (const auto& [url, source] : given.pages) {
    // A named copy: a lambda may not capture a structured binding before C++20's later fix.
    const std::string wanted = normalized(url);
    const auto page = std::find_if(declared.pages.begin(), declared.pages.end(),
                                   [&](const auto& p) { return normalized(p.url) == wanted; });
    if (page != declared.pages.end() && page->script != source) {
      conflict(page->line, fmt::format("use page {} {}", page->url, page->file),
               fmt::format("another page at {} (--page)", url));
    } else if (page == declared.pages.end() && update) {
      undeclared(fmt::format("--page {}=…", url), fmt::format("use page {} FILE", url));
    }
  }
  return out;
}

}  // namespace velto::sim::scenario
