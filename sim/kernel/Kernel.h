// The phone's kernel: what every simulated service stands on, and nothing above it. It owns the
// run loop, the trace front (one line at a time from any thread), the platform rules' reporting,
// the main-thread check, the random streams, the barrier that keeps system threads' work in one
// order, the phone's time (virtual, or the wall clock's) with its wall-clock watchdog, the process
// table (with the app process's safety flag) and the app's main queue. Services take a
// `Kernel&`, never the device that owns them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"
#include "sim/kernel/Processes.h"
#include "sim/kernel/TimeController.h"
#include "sim/kernel/Topics.h"
#include "sim/trace/Trace.h"

namespace velto::sim {

struct KernelOptions {
  TimePoint start = TimePoint(kDefaultStart);
  std::uint64_t seed = 1;
  // The package installed first, and current.
  AppPackage app;
};

// Output that holds a run's lines back to write them together (the command line's timeline to a
// pipe or a file). The phone lets them out before it waits on the wall clock and, while it stays
// busy, now and then, so that what ran shows while nothing runs and a hang holds none back long.
class HeldOutput {
 public:
  virtual ~HeldOutput() = default;
  // Everything held goes out.
  virtual void flush() = 0;
  // What has been held a while goes out.
  virtual void flushIfHeldLong() = 0;
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options);
  virtual ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  RunLoop& loop() { return loop_; }
  // What services publish and subscribe to.
  PhoneTopics& topics() { return topics_; }
  Trace& trace() { return trace_; }
  const Trace& trace() const { return trace_; }

  // Adds a trace line stamped with the current virtual time. `event` is a name declared in
  // `sim/trace/EventNames.h`, or a message (`EventNames.h` says which is which).
  void log(std::string_view area, Direction direction, std::string_view event,
           TraceFields fields = {});
  // From now on the trace shows `hex` (a token the phone issued) only in its short form.
  void hideToken(std::string hex);
  // Records a broken platform rule; the run fails.
  void violation(std::string_view area, std::string_view what, TraceFields fields = {});
  // Records a violation unless called on the main thread.
  bool requireMainThread(std::string_view area, std::string_view operation);

  // Work of a system thread running beside the main loop. The main thread waits until none is
  // left before it adds a trace line and before its next task, so that what such work traces and
  // queues keeps one order from run to run. Safe from any thread.
  void systemWorkBegins();
  void systemWorkEnds();
  void awaitSystemWork();
  // Run-loop tasks run so far.
  std::uint64_t tasksRun() const { return tasksRun_; }

  // One random stream per simulated service, all derived from the seed.
  std::mt19937_64& random(std::string_view stream);

  // The run's limit on the wall clock, counted from now (none: no limit): the watchdog of the
  // phone's time. Once it has passed, time runs out at the next look: a wait ends, the run loop
  // looks every few hundred tasks, and a page's code is stopped where it is.
  void limitWallClock(std::optional<std::chrono::steady_clock::duration> limit) {
    watchdog_.limit(limit);
  }
  std::optional<std::chrono::steady_clock::time_point> wallClockDeadline() const {
    return watchdog_.deadline();
  }
  // What the run is doing (the scenario's line), named when time runs out.
  void setActivity(std::string what) { activity_ = std::move(what); }
  // True once time has run out; the first look past the deadline makes it run out.
  bool checkWallClock() { return watchdog_.check(); }
  // Time ran out while `running` (a page's code; what the run is doing when empty): a failure line
  // names it, and no task runs any more.
  void timeRanOut(const std::string& running = {}) { watchdog_.expire(running); }
  bool outOfTime() const { return watchdog_.expired(); }
  // The run ends now, as when time runs out, for a reason a failure line has already given (a
  // page's error): every wait ends and no task runs any more.
  void endRun() {
    watchdog_.stop();
    loop_.halt();
  }

  // The run's held output, if it has one (not owned; none: nothing is held). Main thread only, as
  // the two below.
  void setHeldOutput(HeldOutput* output) { heldOutput_ = output; }
  // The phone is about to wait on the wall clock: what the output holds goes out.
  void beforeWallClockWait() {
    if (heldOutput_ != nullptr) {
      heldOutput_->flush();
    }
  }
  // The phone has been busy a while (a long stretch of tasks, a page's code still running).
  void stillBusy() {
    if (heldOutput_ != nullptr) {
      heldOutput_->flushIfHeldLong();
    }
  }

  // The phone's time: virtual, until something makes it follow the wall clock.
  TimeController& time() { return *time_; }
  // Lets time pass, running what falls due.
  void advance(Duration duration) { time_->advance(duration); }
  void runUntilIdle() { time_->runUntilIdle(); }
  // From now on, for the rest of the run, the phone's time follows the wall clock (`--realtime`, a
  // real engine, which sets its pump on what this returns).
  WallClockTime& followWallClock();
  bool followsWallClock() const { return time_->followsWallClock(); }
  // Waits on the wall clock until `condition` holds or `limit` has passed, the phone's time
  // following meanwhile, also when it otherwise jumps: for waits on the real world (the prompt
  // between commands). True when the condition holds.
  bool waitOnWallClock(const std::function<bool()>& condition, Duration limit) {
    return wallClock_.waitUntil(condition, limit);
  }
  WallClockTime& wallClock() { return wallClock_; }
  // While the phone's time is virtual, it moves only when this engine is quiet and drives the
  // engine's clock (none: the phone alone).
  void setEngineClock(EngineClock* engine) { virtualTime_.setEngine(engine); }
  // Waits up to `slice` on the wall clock for work from outside the phone (another thread's post)
  // and runs it.
  void waitForOutsideWork(std::chrono::milliseconds slice);

  // The app processes, one per installed package, one of them current.
  Processes& processes() { return processes_; }
  const Processes& processes() const { return processes_; }

  // `System::mainQueue`: its `async` is safe from any thread; what it runs goes with the process
  // that posted it.
  std::shared_ptr<platform::DispatchQueue> mainQueue() { return mainQueue_; }

  // The flag of the current app process: the one running now or, when none runs, the next one to
  // launch (what a test does as the app before that belongs to it). It goes down as that process
  // starts to end, before its objects are dropped (so what they drop breaks no rule), and stays
  // down; each process has a flag of its own. Safe from any thread.
  std::shared_ptr<SafetyFlag> appProcess() const { return processes_.current().flag(); }
  bool appProcessAlive() const { return appProcess()->alive(); }
  // `task`, which does nothing once the process it was made in has ended. Wrap every callback
  // into the app with it.
  template <class Task>
  auto whileAppLives(Task task) const {
    return safeTask(appProcess(), std::move(task));
  }

 private:
  void reportTimeOut(const std::string& running);

  KernelOptions options_;
  RunLoop loop_;
  ScopedCurrentRunLoop currentLoop_{loop_};
  // Lines come from the main thread and from system threads.
  std::mutex traceMutex_;
  Trace trace_;
  std::mutex systemWorkMutex_;
  std::condition_variable systemWorkDone_;
  std::atomic<int> systemWork_{0};
  std::uint64_t tasksRun_ = 0;
  std::string activity_;
  std::map<std::string, std::mt19937_64, std::less<>> streams_;
  HeldOutput* heldOutput_ = nullptr;
  PhoneTopics topics_;
  Processes processes_;
  std::shared_ptr<platform::DispatchQueue> mainQueue_;
  // What ends the run at its limit, with its failure line.
  Watchdog watchdog_{[this](const std::string& running) { reportTimeOut(running); }};
  VirtualTime virtualTime_{loop_, watchdog_};
  WallClockTime wallClock_{loop_, watchdog_, [this] { beforeWallClockWait(); }};
  TimeController* time_ = &virtualTime_;
};

}  // namespace velto::sim
