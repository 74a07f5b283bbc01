// velto-explore: random scenarios on the simulated phone with the app's invariants checked after
// every step. Prints the seed and the speed; a broken invariant is printed as a shrunk scenario
// file (also written to --out) and the exit status is 1.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>

#include "app/AppDelegate.h"
#include "explore/Explorer.h"
#include "explore/Generator.h"
#include "pack/VeltoVavoPack.h"
#include "sim/scenario/commands/Commands.h"

#ifndef VELTO_EXPLORE_PAGES
#error "VELTO_EXPLORE_PAGES must name the folder of the explorer's pages"
#endif

namespace {

// Plays a scenario file's commands with the invariants checked after each.
int checkFile(const velto::explore::ExploreOptions& options, const std::string& file,
              std::uint64_t phoneSeed) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "velto-explore: cannot read " << file << "\n";
    return 2;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] != '#') {
      lines.push_back(line);
    }
  }
  const auto failure = velto::explore::play(options, phoneSeed, lines);
  if (!failure) {
    std::cout << "every invariant held\n";
    return 0;
  }
  std::cout << "invariant broken: " << failure->finding.invariant << "\n  "
            << failure->finding.detail << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  velto::explore::ExploreOptions options;
  options.app = velto::app::profile();
  options.makeAppDelegate = [] { return std::make_shared<velto::app::AppDelegate>(); };
  options.pack = &velto::pack::veltoVavoPack();
  options.pagesFolder = VELTO_EXPLORE_PAGES;
  options.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::microseconds(1));
  std::string out;
  bool everyCommand = false;
  bool showRuns = false;
  std::string check;
  std::uint64_t phoneSeed = 1;

  CLI::App cli{"Random scenarios on the simulated phone, with the app's invariants checked"};
  double seconds = 0;
  cli.add_option("--steps", options.steps, "lines to play in all")->check(CLI::PositiveNumber);
  cli.add_option("--seconds", seconds,
                 "explore for this long on the wall clock instead (or until --steps, when both "
                 "are given)")
      ->check(CLI::PositiveNumber);
  cli.add_option("--seed", options.seed, "the seed of the exploration (default: from the clock)");
  cli.add_option("--pages", options.pagesFolder, "the folder of the misbehaving pages");
  cli.add_option("--out", out, "also write a failing run's scenario to this file");
  cli.add_flag("--every-command", everyCommand, "fail unless every scenario command was played");
  cli.add_flag("--show-runs", showRuns, "print every run's lines as it ends");
  cli.add_option("--check", check, "play this scenario file with the invariants checked instead");
  cli.add_option("--phone-seed", phoneSeed, "the phone's seed for --check (default 1)");
  CLI11_PARSE(cli, argc, argv);
  if (showRuns) {
    options.log = &std::cout;
  }
  if (!check.empty()) {
    return checkFile(options, check, phoneSeed);
  }
  if (seconds > 0) {
    options.timeBudget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    if (cli.count("--steps") == 0) {
      options.steps = std::numeric_limits<std::size_t>::max();
    }
  }

  // The line that replays this exploration.
  std::cout << (options.timeBudget && cli.count("--steps") == 0
                    ? fmt::format("velto-explore --seed {} --seconds {}\n", options.seed, seconds)
                    : fmt::format("velto-explore --seed {} --steps {}\n", options.seed,
                                  options.steps))
            << std::flush;
  const auto result = velto::explore::explore(options);
  std::cout << fmt::format("{} steps in {} runs, {:.2f} s: {:.0f} steps/s\n", result.steps,
                           result.runs, result.seconds,
                           result.seconds > 0 ? result.steps / result.seconds : 0.0);
  if (result.failure) {
    const auto text = velto::explore::scenarioText(*result.failure, options.seed);
    std::cout << "invariant broken: " << result.failure->finding.invariant << "\n\n" << text;
    if (!out.empty()) {
      std::ofstream(out) << text;
    }
    std::cout << "\nTo keep it as a regression test, save the scenario above as "
                 "tests/scenarios/NAME.scenario, fix the app, then record its timeline with "
                 "velto-vavo --update tests/scenarios/NAME.scenario.\n";
    return 1;
  }
  if (everyCommand) {
    int missing = 0;
    for (const auto& spec : velto::sim::scenario::commands()) {
      // Declarations are read before a phone boots: no step of a run.
      if (spec.group() == "use") {
        continue;
      }
      if (!result.commands.contains(std::string(spec.words))) {
        std::cout << "never played: " << spec.words << "\n";
        ++missing;
      }
    }
    if (missing > 0) {
      return 1;
    }
  }
  std::cout << "every invariant held\n";
  return 0;
}
