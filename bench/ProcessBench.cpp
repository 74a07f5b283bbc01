// The app as a whole process, each against a floor started alike by velto-process-measure (taking
// turns, the median run of each): the demo against a process that makes one JavaScriptCore
// context and runs the demo page's script (velto-js-floor), in wall time and peak resident
// memory; `--version` against a program that links nothing (velto-empty); the peak resident
// memory a cycle adds (10,000 cycles against 1,000); and the CPU time the process spends while
// the phone waits on the wall clock.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/Support.h"

namespace velto::bench {
namespace {

struct Pair {
  double millis[2] = {};
  double peakMiB[2] = {};
  double cpuMillis[2] = {};
};

std::string quoted(const std::string& word) {
  return "'" + word + "'";
}

// Runs both commands `runs` times in turn; nothing when one of them failed.
std::optional<Pair> measurePair(int runs, const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::string command = quoted(VELTO_BENCH_MEASURE) + " " + std::to_string(runs);
  for (const auto& word : a) {
    command += " " + quoted(word);
  }
  command += " --";
  for (const auto& word : b) {
    command += " " + quoted(word);
  }
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) {
    return std::nullopt;
  }
  Pair pair;
  const bool read =
      std::fscanf(out, "%lf %lf %lf %lf %lf %lf", &pair.millis[0], &pair.millis[1],
                  &pair.peakMiB[0], &pair.peakMiB[1], &pair.cpuMillis[0], &pair.cpuMillis[1]) == 6;
  if (pclose(out) != 0 || !read) {
    return std::nullopt;
  }
  return pair;
}

// A scenario written where the processes can read it, removed with the benchmark's folder.
class ScenarioFiles {
 public:
  ScenarioFiles() {
    folder_ = std::filesystem::temp_directory_path() /
              fmt::format("velto-bench-{}", static_cast<long>(getpid()));
    std::filesystem::create_directories(folder_);
  }
  ~ScenarioFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScenarioFiles(const ScenarioFiles&) = delete;
  ScenarioFiles& operator=(const ScenarioFiles&) = delete;

  std::string write(const std::string& name, const std::string& text) const {
    const auto path = folder_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

 private:
  std::filesystem::path folder_;
};

constexpr int kRuns = 21;

void DemoProcess(benchmark::State& state) {
  std::optional<Pair> pair;
  for (auto _ : state) {
    pair = measurePair(kRuns, {VELTO_BENCH_APP}, {VELTO_BENCH_FLOOR});
  }
  if (!pair) {
    state.SkipWithError("a process failed");
    return;
  }
  state.counters["demo_ms"] = pair->millis[0];
  state.counters["floor_ms"] = pair->millis[1];
  state.counters["demo_MiB"] = pair->peakMiB[0];
  state.counters["floor_MiB"] = pair->peakMiB[1];
  recordRatio("demo process: wall time", pair->millis[0], "ms", "one-context process",
              pair->millis[1], 1.3);
  recordRatio("demo process: peak resident memory", pair->peakMiB[0], "MiB", "one-context process",
              pair->peakMiB[1], 1.1);
}
BENCHMARK(DemoProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

void VersionProcess(benchmark::State& state) {
  std::optional<Pair> pair;
  for (auto _ : state) {
    pair = measurePair(kRuns, {VELTO_BENCH_APP, "--version"}, {VELTO_BENCH_EMPTY});
  }
  if (!pair) {
    state.SkipWithError("a process failed");
    return;
  }
  state.counters["version_ms"] = pair->millis[0];
  state.counters["empty_ms"] = pair->millis[1];
  recordRatio("--version: wall time", pair->millis[0], "ms", "a program linking nothing",
              pair->millis[1], 1.5);
}
BENCHMARK(VersionProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process's own peak, so that whatever the run keeps counts, not only the heap.
void ProcessMemoryPerCycle(benchmark::State& state) {
  const ScenarioFiles files;
  const auto large = files.write("large.scenario", cycleScenario(10'000, false, true));
  const auto small = files.write("small.scenario", cycleScenario(1'000, false, true));
  std::optional<Pair> pair;
  for (auto _ : state) {
    pair = measurePair(3, {VELTO_BENCH_APP, large}, {VELTO_BENCH_APP, small});
  }
  if (!pair) {
    state.SkipWithError("a process failed");
    return;
  }
  const double perCycle = (pair->peakMiB[0] - pair->peakMiB[1]) * 1024 / 9'000;
  state.counters["peak_10000_MiB"] = pair->peakMiB[0];
  state.counters["peak_1000_MiB"] = pair->peakMiB[1];
  record({"process peak memory per cycle (10,000 vs 1,000)", perCycle, "KiB", "goal", 1, "<= 1 KiB",
          perCycle <= 1});
}
BENCHMARK(ProcessMemoryPerCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same scenario with its wait on the wall clock and on virtual time: what the first costs
// beyond the second in CPU time, over the wall time it waited, is the cores busy while it waits.
void WaitingProcess(benchmark::State& state) {
  const ScenarioFiles files;
  const auto scenario = files.write("wait.scenario", "open app\nwait 1s\nwait 500ms\n");
  std::optional<Pair> pair;
  for (auto _ : state) {
    pair = measurePair(5, {VELTO_BENCH_APP, "--realtime", scenario}, {VELTO_BENCH_APP, scenario});
  }
  if (!pair) {
    state.SkipWithError("a process failed");
    return;
  }
  const double waited = pair->millis[0] - pair->millis[1];
  const double busy = waited > 0 ? (pair->cpuMillis[0] - pair->cpuMillis[1]) / waited : 0;
  state.counters["waited_ms"] = waited;
  state.counters["cores_busy"] = busy;
  record({"cores busy while the phone waits", std::max(busy, 0.0), "", "goal", 0.02, "<= 0.02",
          busy <= 0.02});
}
BENCHMARK(WaitingProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench
