#include "bench/Support.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "app/AppDelegate.h"
#include "pack/VeltoVavoPack.h"
#include "sim/Device.h"

namespace velto::bench {

sim::scenario::RunOptions appOptions(bool demoPage) {
  sim::scenario::RunOptions options;
  options.app = app::profile();
  options.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
  options.pack = &pack::veltoVavoPack();
  options.demoPages = demoPage;
  // As the command line plays a scenario: the run is written as it goes (here nowhere), not kept.
  options.keepOutput = false;
  return options;
}

std::string cycleScenario(int cycles, bool expectNo, bool demoPage) {
  std::string out = "open app\nwait 1s\n";
  if (!demoPage) {
    // The page without script never speaks: the scenario posts what the demo page would.
    out += "page post {\"type\":\"register\"}\nwait 1s\n";
  }
  for (int i = 0; i < cycles; ++i) {
    const auto id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i + 1, i + 1);
    out += fmt::format("push voip {{\"id\":\"{}\",\"expires\":\"${{now+30s}}\"}}\n", id);
    out += "wait 500ms\ncall answer\n";
    if (!demoPage) {
      out += fmt::format("page post {{\"type\":\"connected\",\"id\":\"{}\"}}\n", id);
    }
    out += "wait 1s\n";
    if (expectNo) {
      // Never matches, so it reads every line since the start of the run.
      out += "expect no dropped\n";
    }
    out += "call end\nwait 1s\n";
  }
  return out;
}

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front, so that a delete knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  *reinterpret_cast<std::size_t*>(block) = size;
  const auto now = inUse.fetch_add(size, std::memory_order_relaxed) + size;
  auto seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return block + kHeader;
}

void release(void* pointer) {
  if (pointer == nullptr) {
    return;
  }
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  inUse.fetch_sub(*reinterpret_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

std::vector<Figure>& figures() {
  static std::vector<Figure> all;
  return all;
}

}  // namespace

std::size_t heapInUse() {
  return inUse.load();
}

std::size_t heapPeak() {
  return peak.load();
}

void resetHeapPeak() {
  peak.store(inUse.load());
}

void record(Figure figure) {
  for (auto& known : figures()) {
    if (known.name == figure.name) {
      known = std::move(figure);
      return;
    }
  }
  figures().push_back(std::move(figure));
}

void recordRatio(std::string name, double value, std::string unit, std::string baselineName,
                 double baseline, double most) {
  Figure figure{std::move(name), value, std::move(unit), std::move(baselineName), baseline};
  if (most != 0) {
    figure.goal = fmt::format("ratio <= {:g}", most);
    figure.met = baseline != 0 && value / baseline <= most;
  }
  record(std::move(figure));
}

void recordRun(std::string run, std::string name, std::string unit, std::string baselineName,
               double baseline, double most) {
  Figure figure{std::move(name), 0, std::move(unit), std::move(baselineName), baseline};
  figure.run = std::move(run);
  figure.most = most;
  record(std::move(figure));
}

void measured(const std::string& run, double nanos) {
  for (auto& figure : figures()) {
    if (figure.run != run) {
      continue;
    }
    figure.value = figure.unit == "us" ? nanos / 1000 : nanos;
    if (figure.most != 0) {
      figure.goal = fmt::format("ratio <= {:g}", figure.most);
      figure.met = figure.baseline != 0 && figure.value / figure.baseline <= figure.most;
    }
  }
}

namespace {
std::map<std::string, double>& raw() {
  static std::map<std::string, double> all;
  return all;
}
}  // namespace

void keep(const std::string& key, double value) {
  raw()[key] = value;
}

double kept(const std::string& key) {
  auto found = raw().find(key);
  return found == raw().end() ? 0 : found->second;
}

void printFigures() {
  std::printf("\n%-46s %13s  %-26s %13s %8s  %s\n", "figure", "value", "baseline", "value", "ratio",
              "goal");
  for (const auto& f : figures()) {
    const double ratio = f.baseline != 0 ? f.value / f.baseline : 0;
    const auto goal = f.goal.empty() ? std::string("-") : f.goal + (f.met ? "  ok" : "  MISS");
    std::printf("%-46s %9.3f %-3s  %-26s %9.3f %-3s %8.3f  %s\n", f.name.c_str(), f.value,
                f.unit.c_str(), f.baselineName.c_str(), f.baseline, f.unit.c_str(), ratio,
                goal.c_str());
  }
}

}  // namespace velto::bench

// The whole program's heap goes through these, so that a benchmark can read what a run holds.
void* operator new(std::size_t size) {
  return velto::bench::allocate(size);
}
void* operator new[](std::size_t size) {
  return velto::bench::allocate(size);
}
void operator delete(void* pointer) noexcept {
  velto::bench::release(pointer);
}
void operator delete[](void* pointer) noexcept {
  velto::bench::release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  velto::bench::release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  velto::bench::release(pointer);
}
