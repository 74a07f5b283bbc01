// The demo as a whole process: `velto-vavo` playing its demo against the floor of a process that
// makes one JavaScriptCore context and runs the demo page's script (velto-js-floor), in wall time
// and in peak resident memory. Both are started alike, taking turns, and the median run of each
// is compared.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/Support.h"

extern char** environ;

namespace velto::bench {
namespace {

struct ProcessRun {
  double millis = 0;
  double peakMiB = 0;  // the most it held resident
  bool ok = false;
};

// Starts `program` with no arguments, its output thrown away, and waits for it to end.
ProcessRun runProcess(const char* program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};
  ProcessRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.millis =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;  // KiB on this system
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr int kRuns = 21;

void DemoProcess(benchmark::State& state) {
  std::vector<double> appMillis, appPeak, floorMillis, floorPeak;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const auto app = runProcess(VELTO_BENCH_APP);
      const auto floor = runProcess(VELTO_BENCH_FLOOR);
      if (!app.ok || !floor.ok) {
        state.SkipWithError(app.ok ? "the floor failed" : "the demo failed");
        return;
      }
      appMillis.push_back(app.millis);
      appPeak.push_back(app.peakMiB);
      floorMillis.push_back(floor.millis);
      floorPeak.push_back(floor.peakMiB);
    }
  }
  state.counters["demo_ms"] = median(appMillis);
  state.counters["floor_ms"] = median(floorMillis);
  state.counters["demo_MiB"] = median(appPeak);
  state.counters["floor_MiB"] = median(floorPeak);
  recordRatio("demo process: wall time", median(appMillis), "ms", "one-context process",
              median(floorMillis), 1.3);
  recordRatio("demo process: peak resident memory", median(appPeak), "MiB", "one-context process",
              median(floorPeak), 1.1);
}
BENCHMARK(DemoProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench
