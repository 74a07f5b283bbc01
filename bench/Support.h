// What the benchmarks share: the app on a fresh phone, scenarios of repeated calls, the heap in
// use, and the figures set against their baselines that the run prints at its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scenario/Runner.h"

namespace velto::bench {

// Run options with the app; `demoPage` serves the demo web application at the home address,
// otherwise a page without script of its own is there.
sim::scenario::RunOptions appOptions(bool demoPage);

// A scenario that opens the app, signs the page in and then plays `cycles` calls, each pushed,
// answered and ended by the user, with one `expect no` per cycle when `expectNo`.
std::string cycleScenario(int cycles, bool expectNo, bool demoPage);

// Bytes the program holds on the heap (what operator new handed out and was not given back),
// and the most it held since `resetHeapPeak`.
std::size_t heapInUse();
std::size_t heapPeak();
void resetHeapPeak();

// A figure and what it is measured against, printed in the closing table with their ratio.
struct Figure {
  std::string name;
  double value = 0;
  std::string unit;
  std::string baselineName;
  double baseline = 0;
  std::string goal;  // empty: none
  bool met = true;
  // When set, the value is this benchmark's real time per iteration (in `unit`: ns or us), as
  // Google Benchmark measured it, and `most` bounds the ratio.
  std::string run;
  double most = 0;
};
// Kept for the closing table; a later figure of the same name replaces the earlier one.
void record(Figure figure);
// A figure whose goal is its ratio to the baseline staying at most `most` (0: no goal).
void recordRatio(std::string name, double value, std::string unit, std::string baselineName,
                 double baseline, double most);
// The same, its value the time per iteration of the benchmark `run`, filled in as it reports.
void recordRun(std::string run, std::string name, std::string unit, std::string baselineName,
               double baseline, double most);
// What Google Benchmark measured: the real time per iteration of `run`, in nanoseconds.
void measured(const std::string& run, double nanos);
void printFigures();

// Raw results a later figure is made from (the cost of a cycle at each length of run).
void keep(const std::string& key, double value);
double kept(const std::string& key);  // 0 when not measured in this run

// Nanoseconds per call of `work`, timed over at least `minimumSeconds` of wall time: the baseline
// a benchmark measures beside itself.
template <class Work>
double nanosPerCall(Work&& work, double minimumSeconds = 0.2) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t calls = 0;
  std::uint64_t batch = 1;
  const auto start = Clock::now();
  auto now = start;
  while (std::chrono::duration<double>(now - start).count() < minimumSeconds) {
    for (std::uint64_t i = 0; i < batch; ++i) {
      work();
    }
    calls += batch;
    batch *= 2;
    now = Clock::now();
  }
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

}  // namespace velto::bench
