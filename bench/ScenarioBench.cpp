// Whole scenarios: run-loop events a second with and without a JavaScript page against the bare
// run loop, and the cost of a push/answer/end cycle as runs grow from 10 to 10,000 cycles.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "bench/Support.h"
#include "sim/scenario/Scenario.h"

namespace velto::bench {

double loopTaskNanos();  // LoopBench.cpp

namespace {

namespace sc = velto::sim::scenario;

sc::Script parsed(const std::string& text, const sc::RunOptions& options) {
  auto result = sc::parse(text, "bench.scenario", options.app);
  if (!result.ok()) {
    std::fprintf(stderr, "bench scenario does not parse: %s\n",
                 result.errors.front().text().c_str());
    std::abort();
  }
  return std::move(result.script);
}

// Plays `script` once; the run-loop tasks it took, or nothing (the errors printed) when it failed.
std::optional<std::uint64_t> play(const sc::Script& script, const sc::RunOptions& options) {
  const auto result = sc::runScript(script, options);
  if (result.exitCode != 0) {
    std::fprintf(stderr, "bench run failed:\n%s\n", result.errors.c_str());
    return std::nullopt;
  }
  return result.tasks;
}

constexpr int kScenarioCycles = 100;

void WholeScenario(benchmark::State& state, bool demoPage) {
  const auto options = appOptions(demoPage);
  const auto script = parsed(cycleScenario(kScenarioCycles, false, demoPage), options);
  std::uint64_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto tasks = play(script, options);
    if (!tasks) {
      state.SkipWithError("the run failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    events += *tasks;
  }
  const double rate = static_cast<double>(events) / seconds;
  const double loopRate = 1e9 / loopTaskNanos();
  state.counters["events_per_s"] = rate;
  state.counters["loop_tasks_per_s"] = loopRate;
  state.counters["ratio"] = rate / loopRate;
  const double goal = demoPage ? 200'000 : 1'000'000;
  record({demoPage ? "scenario: events/s, demo page" : "scenario: events/s, page without script",
          rate / 1000, "k/s", "bare run loop tasks/s", loopRate / 1000,
          fmt::format(">= {:g}k/s", goal / 1000), rate >= goal});
}
BENCHMARK_CAPTURE(WholeScenario, page_without_script, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeScenario, demo_page, true)->Unit(benchmark::kMillisecond);

std::string key(const char* what, bool expectNo, std::int64_t cycles) {
  return fmt::format("{}/{}/{}", what, expectNo ? "expect-no" : "plain", cycles);
}

// The ratios of a run of 10,000 cycles to one of 100, once both were measured.
void recordGrowth(bool expectNo) {
  const double small = kept(key("us", expectNo, 100));
  const double large = kept(key("us", expectNo, 10'000));
  if (small == 0 || large == 0) {
    return;
  }
  const char* kind = expectNo ? "with expect no" : "plain";
  recordRatio(fmt::format("cycle cost at 10,000 cycles, {}", kind), large, "us",
              "the same at 100 cycles", small, 1.2);
  const double grown =
      (kept(key("peak", expectNo, 10'000)) - kept(key("peak", expectNo, 100))) / 9'900 / 1024;
  record({fmt::format("peak heap growth per cycle, {}", kind), grown, "KiB", "goal", 1, "<= 1 KiB",
          grown <= 1});
}

void Cycles(benchmark::State& state, bool expectNo) {
  const auto cycles = state.range(0);
  auto options = appOptions(false);
  const auto script = parsed(cycleScenario(static_cast<int>(cycles), expectNo, false), options);
  // Short runs are played several times, so that their figure is not one run's noise.
  const auto plays = std::max<std::int64_t>(1, 2'000 / cycles);
  double seconds = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < plays; ++i) {
      const auto held = heapInUse();
      resetHeapPeak();
      const auto start = std::chrono::steady_clock::now();
      if (!play(script, options)) {
        state.SkipWithError("the run failed");
        return;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      peak = std::max(peak, heapPeak() - held);
    }
  }
  const double perCycle =
      seconds * 1e6 / static_cast<double>(state.iterations() * plays) / static_cast<double>(cycles);
  state.counters["us_per_cycle"] = perCycle;
  state.counters["peak_KiB"] = static_cast<double>(peak) / 1024;
  keep(key("us", expectNo, cycles), perCycle);
  keep(key("peak", expectNo, cycles), static_cast<double>(peak));
  recordGrowth(expectNo);
}
BENCHMARK_CAPTURE(Cycles, plain, false)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Cycles, expect_no, true)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench
