// The simulated phone's main run loop with its virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velto::sim {

// Virtual time: a std::chrono clock whose time points are the system clock's, so that they can be
// handed to the app as dates. `now()` reads the run loop that is current on this process.
struct VirtualClock {
  using duration = std::chrono::system_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::system_clock::time_point;
  static constexpr bool is_steady = false;
  static time_point now();
};

using Duration = VirtualClock::duration;
using TimePoint = VirtualClock::time_point;

// 2026-01-01 00:00:00 UTC, unless a scenario says otherwise.
inline constexpr std::chrono::seconds kDefaultStart{1767225600};

// Tasks ordered by due time, then by a rising sequence number, so that equal due times run first
// in, first out. Only `post` may be called from other threads.
class RunLoop {
 public:
  using TaskId = std::uint64_t;

  explicit RunLoop(TimePoint start = TimePoint(kDefaultStart));
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  TimePoint now() const;
  // Time since the run loop started.
  Duration elapsed() const { return now() - start_; }
  TimePoint start() const { return start_; }

  // Queues `task` to run as soon as possible, after every task already due. Thread-safe.
  TaskId post(std::function<void()> task);
  // Queues `task` to run `delay` from now. Main thread only.
  TaskId schedule(Duration delay, std::function<void()> task);
  // Forgets a queued task; a task that already ran or was cancelled is ignored.
  void cancel(TaskId id);
  bool isPending(TaskId id) const;

  // Runs the earliest task, moving the clock to its due time. False when nothing is queued.
  bool runNext();
  // Runs every task due now, including those they queue for now.
  void runUntilIdle();
  // The same, but at most `most` tasks; true when some that are due are left. For a clock that
  // follows the wall clock, where other threads may post faster than tasks run.
  bool runDue(std::size_t most);
  // Runs every task due within `duration`, then leaves the clock at now + `duration`.
  void advanceBy(Duration duration);
  // Runs tasks until none is left, moving the clock as far as needed, up to `limit` ahead.
  void runAll(Duration limit = std::chrono::hours(24));
  // Moves the clock forward without running anything (tasks that became due run next).
  void setNow(TimePoint now);

  // From now on no task runs: what is queued stays queued and the clock stays where it is (the
  // run has ended, its time ran out). Main thread only.
  void halt() { halted_ = true; }

  // Waits on the wall clock until a task is due at the current time (one another thread posted)
  // or `until` has come. True when one is due. Main thread only.
  bool waitForDueTask(std::chrono::steady_clock::time_point until);

  std::size_t pendingCount() const;
  std::optional<TimePoint> nextDue() const;

  bool isMainThread() const { return std::this_thread::get_id() == owner_; }

  // Runs after every task; the trace and the rule checks hook in here.
  void setAfterEachTask(std::function<void()> hook) { afterEachTask_ = std::move(hook); }

  // The run loop `VirtualClock::now` reads: the one of the innermost `ScopedCurrentRunLoop`, if
  // any.
  static RunLoop* current();

 private:
  struct Key {
    TimePoint due;
    std::uint64_t seq;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  TaskId enqueue(TimePoint due, std::function<void()> task);
  void runTask(std::map<Key, std::function<void()>>::iterator it);
  bool runOneDueBy(TimePoint until);

  const TimePoint start_;
  mutable std::mutex mutex_;
  // Written under the mutex; read without it, as everything reads the clock.
  std::atomic<TimePoint> now_;
  std::uint64_t nextSeq_ = 1;
  std::map<Key, std::function<void()>> tasks_;
  std::map<TaskId, Key> index_;
  std::condition_variable due_;  // a task was posted
  std::thread::id owner_;
  std::function<void()> afterEachTask_;
  bool halted_ = false;
};

// Makes `loop` the one `VirtualClock::now` reads for as long as it lives, then puts back the one
// current before (none included), so they nest. Made and ended on one thread, innermost first:
// ending one that is not the innermost stops the process.
class ScopedCurrentRunLoop {
 public:
  explicit ScopedCurrentRunLoop(RunLoop& loop);
  ~ScopedCurrentRunLoop();
  ScopedCurrentRunLoop(const ScopedCurrentRunLoop&) = delete;
  ScopedCurrentRunLoop& operator=(const ScopedCurrentRunLoop&) = delete;

 private:
  RunLoop* loop_;
  RunLoop* previous_;
  const ScopedCurrentRunLoop* outer_;
};

}  // namespace velto::sim
