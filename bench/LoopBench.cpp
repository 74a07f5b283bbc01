// The run loop alone: a task posted and run, a timer scheduled and fired, each against calling the
// same function directly.
#include <benchmark/benchmark.h>

#include <functional>

#include "bench/Support.h"
#include "sim/foundation/RunLoop.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;

double directCallNanos() {
  int count = 0;
  std::function<void()> task = [&count] { ++count; };
  return nanosPerCall([&] {
    std::function<void()> copy = task;
    copy();
    benchmark::DoNotOptimize(count);
  });
}

void LoopTask(benchmark::State& state) {
  sim::RunLoop loop;
  int count = 0;
  for (auto _ : state) {
    loop.post([&count] { ++count; });
    loop.runUntilIdle();
  }
  benchmark::DoNotOptimize(count);
  const double baseline = directCallNanos();
  state.counters["baseline_ns"] = baseline;
  recordRun("LoopTask", "run loop: task posted and run", "ns", "the function called", baseline, 0);
}
BENCHMARK(LoopTask);

void LoopTimer(benchmark::State& state) {
  sim::RunLoop loop;
  int count = 0;
  for (auto _ : state) {
    loop.schedule(1ms, [&count] { ++count; });
    loop.advanceBy(1ms);
  }
  benchmark::DoNotOptimize(count);
  const double baseline = directCallNanos();
  state.counters["baseline_ns"] = baseline;
  recordRun("LoopTimer", "run loop: timer scheduled and fired", "ns", "the function called",
            baseline, 0);
}
BENCHMARK(LoopTimer);

}  // namespace

// The bare loop's cost of one task, the floor whole scenarios are measured against.
double loopTaskNanos() {
  sim::RunLoop loop;
  int count = 0;
  return nanosPerCall([&] {
    loop.post([&count] { ++count; });
    loop.runUntilIdle();
  });
}

}  // namespace velto::bench
