// Random exploration of the app on the simulated phone: runs of generated scenario lines on fresh
// phones, every invariant (Checker.h) checked after every step; a failing run is shrunk to the
// fewest lines that still break the same invariant and given back as a scenario file that
// `velto-vavo --seed N FILE` replays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "explore/Checker.h"
#include "platform/ui.h"
#include "sim/kernel/AppPack.h"

namespace velto::explore {

struct ExploreOptions {
  platform::AppProfile app;
  std::function<std::shared_ptr<platform::ApplicationDelegate>()> makeAppDelegate;
  // Its pages and its bridge's checker (none: neither).
  const sim::AppPack* pack = nullptr;
  std::string pagesFolder;  // absolute: explore/pages
  std::uint64_t seed = 1;
  std::size_t steps = 1000;  // lines played in all, over as many runs as that takes
  // When set, exploration also ends once this much wall-clock time has passed (the run under way
  // is played to its end), whichever comes first.
  std::optional<std::chrono::steady_clock::duration> timeBudget;
  std::size_t shortestRun = 10;
  std::size_t longestRun = 60;
  // The demo web application at the home address (JavaScript); off, the stand-in page that
  // answers every script at once, which is faster.
  bool demoPages = true;
  // When set, every run's lines are written here as it ends (to see what is explored).
  std::ostream* log = nullptr;
};

// A run that broke an invariant.
struct Failure {
  std::uint64_t phoneSeed = 1;     // the seed of the phone it ran on
  std::vector<std::string> lines;  // the scenario
  Finding finding;
  std::size_t line = 0;  // 1-based line after which it broke; past the end: as the run settled
};

struct ExploreResult {
  std::size_t steps = 0;
  std::size_t runs = 0;
  double seconds = 0;
  std::optional<Failure> failure;  // shrunk
  std::set<std::string> commands;  // the commands played at least once, by their words
};

// The run's end, as `velto-vavo` plays it too: time for every deadline to pass.
inline constexpr const char* kSettleLine = "wait 2m";

// Plays `lines` on a fresh phone with the invariants checked after each, as `velto-vavo` would
// (it settles after the last line). Nothing when every invariant held.
std::optional<Failure> play(const ExploreOptions& options, std::uint64_t phoneSeed,
                            const std::vector<std::string>& lines,
                            std::set<std::string>* commands = nullptr);

// Drops lines while the run still breaks the same invariant.
Failure shrink(const ExploreOptions& options, Failure failure);

ExploreResult explore(const ExploreOptions& options);

// The failure as a scenario file, with how it was found and how to replay it in comments.
std::string scenarioText(const Failure& failure, std::uint64_t exploreSeed);

}  // namespace velto::explore
