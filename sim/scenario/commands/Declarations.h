// What a scenario declares at its top (`use seed`, `use start`, `use page`), so that it replays by
// itself: applied to the run's options, and held against the values the command line gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"

namespace velto::sim::scenario {

// The options with the script's declarations in force: its seed and start replace the options',
// its pages are served after theirs (in place of theirs at the same address).
RunOptions withDeclarations(const Script& script, RunOptions options);

// The seed, start and pages the command line gave, for holding them against the declarations.
struct GivenValues {
  std::optional<std::uint64_t> seed;
  std::optional<TimePoint> start;
  // Each --page: its URL and the JavaScript read from its file.
  std::vector<std::pair<std::string, std::string>> pages;
};

// Why the script cannot play with what the command line gave, one message each: a value that
// differs from the scenario's declaration of it, and, with `update`, a value the scenario does not
// declare (its golden trace would not replay without it).
std::vector<std::string> declarationConflicts(const Script& script, const GivenValues& given,
                                              bool update);

}  // namespace velto::sim::scenario
