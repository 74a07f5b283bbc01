// The simulated phone's entry: reads the command line, boots a phone per scenario, runs the app on
// it and prints the timeline.
#include <fmt/format.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include "demo/DemoScenario.h"
#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/scenario/Interactive.h"
#include "sim/scenario/Runner.h"
#include "sim/web/WebEngine.h"
#include "sim/web/js/JsPage.h"

namespace velto::platform {

namespace {

namespace sc = velto::sim::scenario;

constexpr const char* kDescription =
    "velto-vavo: the Velto Vavo app running on a simulated phone.\n"
    "\n"
    "Plays scenarios (what the outside world does: the user, the push service, the call screen,\n"
    "the network, the web page) against the app's real logic on a phone with virtual time, and\n"
    "prints a timeline of everything that crossed the platform boundary, one line per event:\n"
    "\n"
    "  00:02.300  call   →  reportNewIncomingCall  uuid=5d2c8f0e-…  handle=\"Velto Vavo\"\n"
    "  time since boot, area, arrow, event, fields\n"
    "\n"
    "  →   the app called the platform\n"
    "  ←   the platform called the app\n"
    "  •   the outside world acted (the user, the network, the push sender, the page)\n"
    "  !!  a platform rule was broken: the run fails, as the real system would punish the app\n"
    "\n"
    "With no scenario it plays a short built-in demo. A scenario NAME.scenario beside a "
    "NAME.trace\n"
    "is a golden test: its whole timeline must equal that file. The scenario language is in\n"
    "docs/scenarios.md (or type `help` in --interactive).\n"
    "\n"
    "Exit status: 0 when every expectation held and no platform rule was broken, 1 otherwise,\n"
    "2 for a bad command line or scenario.";

// VELTO_SERVICE_HOST has to be a string literal, as it is joined with its neighbours at compile
// time.
constexpr const char* kFooter =
    "\nExamples:\n"
    "  velto-vavo                                  play the demo\n"
    "  velto-vavo tests/scenarios/*.scenario       play scenarios, checking their golden traces\n"
    "  velto-vavo --update my.scenario             write my.trace from this run\n"
    "  velto-vavo --format mermaid my.scenario > run.md   a sequence diagram for Markdown\n"
    "  velto-vavo --page https://" VELTO_SERVICE_HOST
    "/app=page.js my.scenario\n"
    "  velto-vavo --interactive                    type commands, time follows the wall clock\n";

// Reads the whole file byte for byte, which an exact trace comparison needs. An empty file gives
// an empty string, not nullopt: the insertion then fails on the output stream, while only the
// input stream's bad() is tested.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return text.str();
}

bool endsWith(std::string_view text, std::string_view end) {
  // The size test comes first because the subtraction would wrap round for a text shorter than the
  // ending.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// NAME.scenario's golden file is NAME.trace beside it.
std::optional<std::string> goldenPath(const std::string& scenario) {
  // "a/b.scenario" gives "a/b.trace". Any other name gives nullopt, so that file plays without a
  // comparison and --update writes nothing for it.
  constexpr std::string_view kExtension = ".scenario";
  if (!endsWith(scenario, kExtension)) {
    return std::nullopt;
  }
  return scenario.substr(0, scenario.size() - kExtension.size()) + ".trace";
}

int usageError(const std::string& message) {
  std::cerr << "velto-vavo: " << message << " (see --help)\n";
  return 2;
}

// A seed as a whole number of 64 bits without a sign: "-1" is refused, not taken as 2^64 - 1.
std::optional<std::uint64_t> parseSeed(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  // from_chars takes no sign or leading space for an unsigned type and reports overflow, so
  // 18446744073709551616 is refused; ptr short of the end refuses "12x".
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

int applicationMain(int argc, char** argv, const AppProfile& /*profile*/,
                    std::function<std::shared_ptr<ApplicationDelegate>()> makeDelegate) {
  CLI::App cli{kDescription, "velto-vavo"};
  cli.footer(kFooter);
  std::vector<std::string> files;
  std::string formatName = "text";
  // Held as text so that parseSeed, not the option parser, decides what counts as a number.
  std::string seedText = "1";
  std::string start;
  bool update = false;
  bool interactive = false;
  std::vector<std::string> pages;
  cli.add_option("scenario", files,
                 "Scenario files to play, one after another, each on a freshly booted phone");
  cli.add_option("--format", formatName,
                 "Output: text (the timeline, default), jsonl (one JSON object a line) or "
                 "mermaid (a sequence diagram in a Markdown block)")
      ->check(CLI::IsMember({"text", "jsonl", "mermaid"}));
  cli.add_option("--seed", seedText,
                 "Seed of everything random on the phone (tokens, UUIDs); the same scenario and "
                 "seed give the same timeline, byte for byte (default 1)")
      ->type_name("N");
  cli.add_option("--start", start,
                 "The virtual clock's start, in UTC, such as 2026-03-01T09:00:00Z, in the years "
                 "1970 to 2200 (default 2026-01-01T00:00:00Z)")
      ->type_name("TIME");
  cli.add_flag("--update", update,
               "Write each NAME.scenario's timeline to NAME.trace instead of comparing with it");
  cli.add_flag("--interactive", interactive,
               "Read commands from the terminal; virtual time follows the wall clock");
  // allow_extra_args(false) ties one value to each --page; otherwise a scenario file after it
  // would be taken as another page.
  cli.add_option("--page", pages,
                 "URL=FILE: serve the JavaScript page in FILE at URL (repeatable); a page at the "
                 "home address replaces the built-in one")
      ->type_name("URL=FILE")
      ->allow_extra_args(false);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Asking for help also arrives as a ParseError, one with the success code, which cli.exit
    // prints and turns into 0. Real errors return 2 here instead of the library's own codes.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return cli.exit(error);  // --help
    }
    std::cerr << "velto-vavo: " << error.what() << " (see --help)\n";
    return 2;
  }

  const auto seed = parseSeed(seedText);
  if (!seed) {
    return usageError(fmt::format("--seed: '{}' is not a whole number from 0 to {}", seedText,
                                  std::numeric_limits<std::uint64_t>::max()));
  }
  sc::RunOptions options;
  options.seed = *seed;
  // The dereference relies on the IsMember check above: a name added there must be known to
  // parseFormat too.
  options.format = *sc::parseFormat(formatName);
  options.makeAppDelegate = std::move(makeDelegate);
  // Without --start the options keep their own default start.
  if (!start.empty()) {
    auto moment = sc::parseUtcTime(start);
    if (!moment) {
      return usageError(
          fmt::format("--start: '{}' is not a UTC time from the years {} to {}, such as "
                      "2026-03-01T09:00:00Z",
                      start, sc::kEarliestStartYear, sc::kLatestStartYear));
    }
    options.start = *moment;
  }
  for (const auto& spec : pages) {
    // The first equals sign divides the two: "a=b=c" is URL "a" and file "b=c". So a URL cannot
    // hold one, while a path can, and neither side may be empty.
    const auto equals = spec.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == spec.size()) {
      return usageError(fmt::format("--page: '{}' is not URL=FILE", spec));
    }
    const std::string url = spec.substr(0, equals);
    const std::string path = spec.substr(equals + 1);
    // normalize serves only as a test here; the URL is stored below as it was typed.
    if (!sim::WebEngine::normalize(url)) {
      return usageError(fmt::format("--page: '{}' is not an absolute URL", url));
    }
    // Pages are read before anything plays, so a missing file ends the program with 2 and no
    // partial output.
    auto source = readFile(path);
    if (!source) {
      return usageError(fmt::format("--page: cannot read {}", path));
    }
    options.pages.emplace_back(url, sim::javaScriptPage(std::move(*source), path));
  }

  if (interactive) {
    if (!files.empty() || update) {
      return usageError("--interactive takes no scenario files and no --update");
    }
    // Seed, start, format and pages are still handed over, since they sit in options.
    return sc::runInteractive(options, STDIN_FILENO, std::cout, std::cerr);
  }
  if (update && files.empty()) {
    return usageError("--update needs the scenario files whose traces it writes");
  }

  // Every file parses before any plays, so that a typo never costs a half-run.
  struct Entry {
    std::string path;
    sc::Script script;
    std::optional<std::string> golden;
  };
  std::vector<Entry> entries;
  if (files.empty()) {
    // The built-in demo goes through the same parser as a file but has no golden trace, so it is
    // never compared.
    auto parsed = sc::parse(sc::demoScenario(), "demo.scenario");
    for (const auto& error : parsed.errors) {
      std::cerr << error.text() << '\n';
    }
    if (!parsed.ok()) {
      return 2;
    }
    entries.push_back({"demo.scenario", std::move(parsed.script), std::nullopt});
  }
  // Errors are gathered rather than ending the loop, so one start reports all unreadable files and
  // parse errors. A script with errors is still added, but the return below keeps it from playing.
  bool bad = false;
  for (const auto& path : files) {
    auto text = readFile(path);
    if (!text) {
      std::cerr << fmt::format("velto-vavo: cannot read {}\n", path);
      bad = true;
      continue;
    }
    auto parsed = sc::parse(*text, path);
    for (const auto& error : parsed.errors) {
      std::cerr << error.text() << '\n';
    }
    bad = bad || !parsed.ok();
    entries.push_back({path, std::move(parsed.script), goldenPath(path)});
  }
  if (bad) {
    return 2;
  }

  int status = 0;
  const bool several = entries.size() > 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // Each entry gets a fresh copy, so one scenario's golden text cannot reach the next.
    sc::RunOptions run = options;
    if (entry.golden && !update) {
      // A trace file that cannot be read is no error: the scenario then plays without a
      // comparison.
      if (auto expected = readFile(*entry.golden)) {
        run.golden = sc::Golden{*entry.golden, std::move(*expected)};
      }
    }
    // A single scenario gets no heading. JSON lines get none even with several, as a heading would
    // not be a JSON object.
    if (several) {
      if (options.format == sc::Format::text) {
        std::cout << (i > 0 ? "\n" : "") << fmt::format("== {} ==\n", entry.path);
      } else if (options.format == sc::Format::mermaid) {
        std::cout << (i > 0 ? "\n" : "") << fmt::format("## {}\n\n", entry.path);
      }
    }
    // Text and JSON lines are given stdout as a live stream; a mermaid diagram is printed from
    // result.output after the run.
    if (options.format != sc::Format::mermaid) {
      run.live = &std::cout;
    }
    const auto result = sc::runScript(entry.script, run);
    if (options.format == sc::Format::mermaid) {
      std::cout << result.output;
    }
    // Flushed before the errors are written, so that on a terminal they follow the timeline they
    // belong to.
    std::cout << std::flush;
    std::cerr << result.errors;
    // The old trace stays untouched, and the failing exit code still reaches status below.
    if (update && entry.golden && result.exitCode != 0) {
      // A run that broke an expectation or a platform rule is no behaviour to keep.
      std::cerr << fmt::format("velto-vavo: {} not written: the run failed\n", *entry.golden);
    } else if (update && entry.golden) {
      // Replaces the old trace whole; binary mode matches readFile, so the bytes written are the
      // bytes later compared.
      std::ofstream out(*entry.golden, std::ios::binary | std::ios::trunc);
      out << result.timeline;
      if (!out) {
        std::cerr << fmt::format("velto-vavo: cannot write {}\n", *entry.golden);
        return 2;
      }
      std::cerr << fmt::format("velto-vavo: wrote {}\n", *entry.golden);
    }
    // The worst result wins: exit codes 0, 1, 0 give 1, and a later success never hides an earlier
    // failure.
    status = std::max(status, result.exitCode);
  }
  return status;
}

}  // namespace velto::platform
