#include "sim/cli/Batch.h"

#include <fmt/format.h>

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

// Plays one entry, printing as it goes. The run's exit status; nothing when --update cannot write
// its trace.
std::optional<int> play(const Options& options, const Entry& entry) {
  sc::RunOptions run = options.run;
  if (entry.golden && !options.update) {
    if (auto expected = readFile(*entry.golden)) {
      run.golden =
          sc::Golden{*entry.golden, options.contract ? std::move(*expected)
                                                     : contract::withoutContractLines(*expected)};
    }
  }
  // The run is printed as it goes; only --update needs its timeline whole.
  run.live = &std::cout;
  run.keepOutput = options.update;
  const auto result = sc::runScript(entry.script, run);
  std::cout << std::flush;
  std::cerr << result.errors;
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
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.size() > 1) {
      printHeading(options.run.format, entries[i], i == 0);
    }
    const auto played = play(options, entries[i]);
    if (!played) {
      return 2;
    }
    status = std::max(status, *played);
  }
  return status;
}

}  // namespace velto::sim::cli
