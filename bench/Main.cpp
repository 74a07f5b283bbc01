// The benchmarks' entry: Google Benchmark's own run, then the table of every figure beside its
// baseline and goal.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/Support.h"
#include "sim/jsc/js/JsPage.h"

namespace {

// The console's own lines, and each run's time handed to the figures that are made from it.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        velto::bench::measured(
            run.run_name.function_name,
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  Reporter reporter;
  {
    // As the command line does: the plays of a page share its engine.
    const velto::sim::PageMachines machines;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  velto::bench::printFigures();
  return 0;
}
