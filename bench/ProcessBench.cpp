// The demo as a whole process: `velto-vavo` playing its demo against the floor of a process that
// makes one JavaScriptCore context and runs the demo page's script (velto-js-floor), in wall time
// and in peak resident memory. velto-process-measure starts both alike, taking turns, and reports
// the median run of each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/Support.h"

namespace velto::bench {
namespace {

constexpr int kRuns = 21;

void DemoProcess(benchmark::State& state) {
  double figures[4] = {};
  for (auto _ : state) {
    const auto command = std::string("'") + VELTO_BENCH_MEASURE + "' " + std::to_string(kRuns) +
                         " '" + VELTO_BENCH_APP + "' '" + VELTO_BENCH_FLOOR + "'";
    FILE* out = popen(command.c_str(), "r");
    const bool read = out != nullptr && std::fscanf(out, "%lf %lf %lf %lf", &figures[0],
                                                    &figures[1], &figures[2], &figures[3]) == 4;
    if (out == nullptr || pclose(out) != 0 || !read) {
      state.SkipWithError("a process failed");
      return;
    }
  }
  state.counters["demo_ms"] = figures[0];
  state.counters["floor_ms"] = figures[1];
  state.counters["demo_MiB"] = figures[2];
  state.counters["floor_MiB"] = figures[3];
  recordRatio("demo process: wall time", figures[0], "ms", "one-context process", figures[1], 1.3);
  recordRatio("demo process: peak resident memory", figures[2], "MiB", "one-context process",
              figures[3], 1.1);
}
BENCHMARK(DemoProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench
