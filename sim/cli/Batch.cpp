#include "sim/cli/Batch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string_view>

#include "demo/DemoScenario.h"
#include "sim/cli/Files.h"
#include "sim/contract/Checker.h"

namespace velto::sim::cli {

namespace sc = velto::sim::scenario;

namespace {

struct Entry {
  std::string path;
  sc::Script script;
  std::optional<std::string> golden;  // where its golden trace is, if it may have one
};

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// NAME.scenario's golden file is NAME.trace beside it.
std::optional<std::string> goldenPath(const std::string& scenario) {
  constexpr std::string_view kExtension = ".scenario";
  if (!endsWith(scenario, kExtension)) {
    return std::nullopt;
  }
  return scenario.substr(0, scenario.size() - kExtension.size()) + ".trace";
}

// Parses every file before any plays, so that a typo never costs a half-run. False when one
// cannot be read or parsed (its errors are printed).
bool load(const Options& options, std::vector<Entry>& entries) {
  const auto& app = options.run.app;
  if (options.files.empty()) {
    auto parsed = sc::parse(sc::demoScenario(), "demo.scenario", app);
    for (const auto& error : parsed.errors) {
      std::cerr << error.text() << '\n';
    }
    if (!parsed.ok()) {
      return false;
    }
    entries.push_back({"demo.scenario", std::move(parsed.script), std::nullopt});
  }
  bool bad = false;
  for (const auto& path : options.files) {
    std::string problem;
    auto text = readFile(path, &problem);
    if (!text) {
      std::cerr << fmt::format("velto-vavo: {}\n", problem);
      bad = true;
      continue;
    }
    auto parsed = sc::parse(*text, path, app);
    for (const auto& error : parsed.errors) {
      std::cerr << error.text() << '\n';
    }
    bad = bad || !parsed.ok();
    for (const auto& conflict :
         sc::declarationConflicts(parsed.script, options.given, options.update)) {
      std::cerr << conflict << '\n';
      bad = true;
    }
    entries.push_back({path, std::move(parsed.script), goldenPath(path)});
  }
  return !bad;
}

// With several files, each run's output starts with its name.
void printHeading(sc::Format format, const Entry& entry, bool first) {
  if (format == sc::Format::text) {
    std::cout << (first ? "" : "\n") << fmt::format("== {} ==\n", entry.path);
  } else if (format == sc::Format::mermaid) {
    std::cout << (first ? "" : "\n") << fmt::format("## {}\n\n", entry.path);
  }
}

// --update: the run's timeline becomes its golden trace, unless the run failed. False when the
// trace cannot be written.
bool writeGolden(const std::string& path, const sc::Result& result) {
  if (result.exitCode != 0) {
    // A run that broke an expectation or a platform rule is no behaviour to keep.
    std::cerr << fmt::format("velto-vavo: {} not written: the run failed\n", path);
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << result.timeline;
  if (!out) {
    std::cerr << fmt::format("velto-vavo: cannot write {}\n", path);
    return false;
  }
  std::cerr << fmt::format("velto-vavo: wrote {}\n", path);
  return true;
}

// One scenario's result, for the summary and the JUnit report.
struct Outcome {
  std::string path;
  bool passed = true;
  std::string errors;  // what went wrong, as printed
};

// The messages in a run's errors: each starts at the line's beginning with the scenario's name;
// their details follow indented or as a diff.
std::size_t countMessages(const std::string& path, std::string_view errors) {
  std::size_t count = 0;
  while (!errors.empty()) {
    const auto end = errors.find('\n');
    const auto line = errors.substr(0, end);
    if (line.starts_with(path) && line.size() > path.size() && line[path.size()] == ':') {
      ++count;
    }
    errors = end == std::string_view::npos ? std::string_view{} : errors.substr(end + 1);
  }
  return count;
}

// What a failed run's first message says, without the scenario's name it starts with; a line
// number becomes "at line N".
std::string firstReason(const Outcome& outcome) {
  std::string_view line = outcome.errors;
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with(outcome.path + ":")) {
    return std::string(line);
  }
  line.remove_prefix(outcome.path.size() + 1);
  std::string where;
  const auto digits = line.find_first_not_of("0123456789");
  if (digits != 0 && digits != std::string_view::npos && line[digits] == ':') {
    where = fmt::format(" at line {}", line.substr(0, digits));
    line.remove_prefix(digits + 1);
  }
  while (line.starts_with(' ')) {
    line.remove_prefix(1);
  }
  while (line.ends_with(':')) {
    line.remove_suffix(1);
  }
  return fmt::format("{}{}", line, where);
}

// "PASS a.scenario" or "FAIL b.scenario: expectation not met: … at line 12".
std::string resultLine(const Outcome& outcome) {
  if (outcome.passed) {
    return "PASS " + outcome.path;
  }
  return fmt::format("FAIL {}: {}", outcome.path, firstReason(outcome));
}

// Text made safe inside XML 1.0: the five special characters as entities, and the control
// characters XML cannot hold at all (every one but tab, newline and carriage return) as '?'.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : c;
    }
  }
  return out;
}

// One testsuite, one testcase per scenario; a failure carries its first reason and the whole
// error text.
std::string junitXml(const std::vector<Outcome>& outcomes) {
  const auto failed = static_cast<std::size_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.passed; }));
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<testsuite name=\"velto-vavo\" tests=\"{}\" failures=\"{}\" errors=\"0\">\n",
                     outcomes.size(), failed);
  for (const auto& outcome : outcomes) {
    const auto name = xmlEscape(outcome.path);
    if (outcome.passed) {
      out += fmt::format("  <testcase classname=\"velto-vavo\" name=\"{}\"/>\n", name);
      continue;
    }
    out += fmt::format(
        "  <testcase classname=\"velto-vavo\" name=\"{}\">\n"
        "    <failure message=\"{}\">{}</failure>\n"
        "  </testcase>\n",
        name, xmlEscape(firstReason(outcome)), xmlEscape(outcome.errors));
  }
  out += "</testsuite>\n";
  return out;
}

// False when the file cannot be written (said on standard error).
bool writeJunit(const std::string& path, const std::vector<Outcome>& outcomes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << junitXml(outcomes);
  if (!out) {
    std::cerr << fmt::format("velto-vavo: cannot write {}\n", path);
    return false;
  }
  return true;
}

// Plays one entry, printing as it goes. The run's exit status; nothing when --update cannot write
// its trace.
std::optional<int> play(const Options& options, const Entry& entry, Outcome& outcome) {
  sc::RunOptions run = options.run;
  if (options.startsNow) {
    run.start = realNow();
  }
  if (entry.golden && !options.update) {
    if (auto expected = readFile(*entry.golden)) {
      run.golden =
          sc::Golden{*entry.golden, options.contract ? std::move(*expected)
                                                     : contract::withoutContractLines(*expected)};
    }
  }
  // The run is printed as it goes; only --update needs its timeline whole. A person at a
  // terminal sees each line as it comes; a pipe or a file takes them together.
  run.live = &std::cout;
  run.liveFlushing =
      ::isatty(STDOUT_FILENO) == 1 ? sc::LiveFlushing::eachLine : sc::LiveFlushing::held;
  run.keepOutput = options.update;
  const auto result = sc::runScript(entry.script, run);
  if (options.run.format == sc::Format::jsonl) {
    std::cout << sc::resultRecord(entry.path, result.exitCode == 0,
                                  countMessages(entry.path, result.errors));
  }
  std::cout << std::flush;
  std::cerr << result.errors;
  outcome = {entry.path, result.exitCode == 0, result.errors};
  if (options.update && entry.golden && !writeGolden(*entry.golden, result)) {
    return std::nullopt;
  }
  return result.exitCode;
}

}  // namespace

int runBatch(const Options& options) {
  std::vector<Entry> entries;
  if (!load(options, entries)) {
    return 2;
  }
  int status = 0;
  std::vector<Outcome> outcomes(entries.size());
  const bool several = entries.size() > 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (several) {
      printHeading(options.run.format, entries[i], i == 0);
    }
    const auto played = play(options, entries[i], outcomes[i]);
    if (!played) {
      return 2;
    }
    if (several) {
      std::cerr << resultLine(outcomes[i]) << '\n';
    }
    status = std::max(status, *played);
  }
  if (several) {
    const auto failed = static_cast<std::size_t>(std::count_if(
        outcomes.begin(), outcomes.end(), [](const auto& outcome) { return !outcome.passed; }));
    std::cerr << fmt::format("{} passed, {} failed\n", outcomes.size() - failed, failed);
  }
  if (options.junit && !writeJunit(*options.junit, outcomes)) {
    return 2;
  }
  return status;
}

}  // namespace velto::sim::cli
