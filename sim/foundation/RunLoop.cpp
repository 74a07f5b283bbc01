#include "sim/foundation/RunLoop.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace velto::sim {

namespace {
// Read from any thread (the clock); written by `ScopedCurrentRunLoop` alone.
std::atomic<RunLoop*> currentLoop{nullptr};
// The setter that made it current.
const ScopedCurrentRunLoop* innermostSetter = nullptr;
}  // namespace

VirtualClock::time_point VirtualClock::now() {
  RunLoop* loop = currentLoop.load();
  return loop != nullptr ? loop->now() : time_point(kDefaultStart);
}

RunLoop::RunLoop(TimePoint start)
    : start_(start), now_(start), owner_(std::this_thread::get_id()) {}

RunLoop* RunLoop::current() {
  return currentLoop.load();
}

ScopedCurrentRunLoop::ScopedCurrentRunLoop(RunLoop& loop)
    : loop_(&loop), previous_(currentLoop.exchange(&loop)), outer_(innermostSetter) {
  innermostSetter = this;
}

ScopedCurrentRunLoop::~ScopedCurrentRunLoop() {
  // Ending an outer one first would leave the clock reading a run loop about to go.
  if (innermostSetter != this || currentLoop.load() != loop_) {
    std::fputs("velto: current run loops ended out of order\n", stderr);
    std::abort();
  }
  innermostSetter = outer_;
  currentLoop.store(previous_);
}

TimePoint RunLoop::now() const {
  return now_.load(std::memory_order_acquire);
}

RunLoop::TaskId RunLoop::enqueue(TimePoint due, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  Key key{due, nextSeq_++};
  tasks_.emplace(key, std::move(task));
  index_.emplace(key.seq, key);
  return key.seq;
}

RunLoop::TaskId RunLoop::post(std::function<void()> task) {
  const auto id = enqueue(now(), std::move(task));
  // A main thread waiting on the wall clock for work from outside wakes for it.
  due_.notify_all();
  return id;
}

bool RunLoop::waitForDueTask(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return due_.wait_until(lock, until, [this] {
    return !tasks_.empty() && tasks_.begin()->first.due <= now_.load(std::memory_order_acquire);
  });
}

RunLoop::TaskId RunLoop::schedule(Duration delay, std::function<void()> task) {
  assert(isMainThread());
  return enqueue(now() + std::max(delay, Duration::zero()), std::move(task));
}

void RunLoop::cancel(TaskId id) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end()) {
    return;
  }
  tasks_.erase(found->second);
  index_.erase(found);
}

bool RunLoop::isPending(TaskId id) const {
  std::lock_guard lock(mutex_);
  return index_.contains(id);
}

void RunLoop::runTask(std::map<Key, std::function<void()>>::iterator it) {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (it->first.due > now_.load(std::memory_order_relaxed)) {
      now_.store(it->first.due, std::memory_order_release);
    }
    task = std::move(it->second);
    index_.erase(it->first.seq);
    tasks_.erase(it);
  }
  task();
  if (afterEachTask_) {
    afterEachTask_();
  }
}

bool RunLoop::runNext() {
  if (halted_) {
    return false;
  }
  std::map<Key, std::function<void()>>::iterator it;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
      return false;
    }
    it = tasks_.begin();
  }
  runTask(it);
  return true;
}

bool RunLoop::runOneDueBy(TimePoint until) {
  if (halted_) {
    return false;
  }
  std::map<Key, std::function<void()>>::iterator it;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty() || tasks_.begin()->first.due > until) {
      return false;
    }
    it = tasks_.begin();
  }
  runTask(it);
  return true;
}

void RunLoop::runUntilIdle() {
  while (runOneDueBy(now())) {
  }
}

bool RunLoop::runDue(std::size_t most) {
  for (std::size_t i = 0; i < most; ++i) {
    if (!runOneDueBy(now())) {
      return false;
    }
  }
  const auto next = nextDue();
  return !halted_ && next && *next <= now();
}

void RunLoop::advanceBy(Duration duration) {
  const TimePoint until = now() + duration;
  while (runOneDueBy(until)) {
  }
  if (!halted_) {
    setNow(until);
  }
}

void RunLoop::runAll(Duration limit) {
  const TimePoint until = now() + limit;
  while (runOneDueBy(until)) {
  }
}

void RunLoop::setNow(TimePoint now) {
  std::lock_guard lock(mutex_);
  now_.store(std::max(now_.load(std::memory_order_relaxed), now), std::memory_order_release);
}

std::size_t RunLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::optional<TimePoint> RunLoop::nextDue() const {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) {
    return std::nullopt;
  }
  return tasks_.begin()->first.due;
}

}  // namespace velto::sim
