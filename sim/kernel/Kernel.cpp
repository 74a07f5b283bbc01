#include "sim/kernel/Kernel.h"

#include <fmt/format.h>

#include "sim/kernel/MainQueue.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

Kernel::Kernel(KernelOptions options)
    : options_(std::move(options)),
      loop_(options_.start),
      processes_(*this, std::move(options_.app)),
      mainQueue_(std::make_shared<SimMainQueue>(*this)) {
  loop_.setAfterEachTask([this] {
    awaitSystemWork();
    ++tasksRun_;
    // A look at the clock costs little, but a long run has many short tasks.
    constexpr std::uint64_t kTasksBetweenLooks = 256;
    if (tasksRun_ % kTasksBetweenLooks == 0) {
      if (watchdog_.deadline()) {
        checkWallClock();
      }
      stillBusy();
    }
  });
}

Kernel::~Kernel() = default;

void Kernel::log(std::string_view area, Direction direction, std::string_view event,
                 TraceFields fields) {
  if (loop_.isMainThread()) {
    awaitSystemWork();
  }
  // The names are nearly always the declared constants: held as views of them, not copied.
  auto areaText = TraceText::named(area);
  auto eventText = TraceText::named(event);
  std::lock_guard lock(traceMutex_);
  trace_.add(loop_.elapsed(), std::move(areaText), direction, std::move(eventText),
             std::move(fields));
}

void Kernel::hideToken(std::string hex) {
  // Under the trace's lock: a system thread may be tracing at this moment.
  std::lock_guard lock(traceMutex_);
  trace_.hideToken(std::move(hex));
}

void Kernel::systemWorkBegins() {
  systemWork_.fetch_add(1);
}

void Kernel::systemWorkEnds() {
  {
    std::lock_guard lock(systemWorkMutex_);
    systemWork_.fetch_sub(1);
  }
  systemWorkDone_.notify_all();
}

void Kernel::awaitSystemWork() {
  if (systemWork_.load() == 0) {
    return;
  }
  // Asleep until the work is done: watching for it would keep this core busy, yielding, while
  // the system thread runs.
  std::unique_lock lock(systemWorkMutex_);
  systemWorkDone_.wait(lock, [this] { return systemWork_.load() == 0; });
}

void Kernel::violation(std::string_view area, std::string_view what, TraceFields fields) {
  log(area, Direction::violation, what, std::move(fields));
}

void Kernel::reportTimeOut(const std::string& running) {
  const auto limit = watchdog_.limitGiven();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  TraceFields fields{
      {"limit", seconds == limit ? fmt::format("{}s", seconds.count())
                                 : text::duration(std::chrono::duration_cast<Duration>(limit))},
      {"running", !running.empty()    ? running
                  : activity_.empty() ? std::string("the phone's tasks")
                                      : activity_}};
  if (!running.empty() && !activity_.empty()) {
    fields.push_back({"command", activity_});
  }
  log(area::system, Direction::failure, event::system::timeRanOut, std::move(fields));
  loop_.halt();
}

WallClockTime& Kernel::followWallClock() {
  wallClock_.follow();
  time_ = &wallClock_;
  return wallClock_;
}

void Kernel::waitForOutsideWork(std::chrono::milliseconds slice) {
  const auto before = tasksRun_;
  waitOnWallClock([&] { return tasksRun_ != before; }, slice);
}

bool Kernel::requireMainThread(std::string_view area, std::string_view operation) {
  if (loop_.isMainThread()) {
    return true;
  }
  violation(area, event::calledOffMainThread(operation));
  return false;
}

std::mt19937_64& Kernel::random(std::string_view stream) {
  auto found = streams_.find(stream);
  if (found == streams_.end()) {
    // Each stream's seed mixes the run's seed with the stream's name, so adding a stream leaves
    // the others' sequences unchanged.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : stream) {
      h = (h ^ c) * 1099511628211ull;
    }
    std::seed_seq seq{static_cast<std::uint32_t>(options_.seed),
                      static_cast<std::uint32_t>(options_.seed >> 32),
                      static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32)};
    found = streams_.emplace(std::string(stream), std::mt19937_64(seq)).first;
  }
  return found->second;
}

}  // namespace velto::sim
