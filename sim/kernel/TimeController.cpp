#include "sim/kernel/TimeController.h"

#include <algorithm>

namespace velto::sim {

namespace {

std::chrono::steady_clock::duration onWallClock(Duration duration) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(duration, Duration::zero()));
}

}  // namespace

Watchdog::Watchdog(std::function<void(const std::string& running)> timedOut)
    : timedOut_(std::move(timedOut)) {}

void Watchdog::limit(std::optional<Clock::duration> limit) {
  limit_ = limit.value_or(Clock::duration::zero());
  deadline_.reset();
  if (limit) {
    deadline_ = Clock::now() + *limit;
  }
}

bool Watchdog::check() {
  if (!expired_ && deadline_ && Clock::now() >= *deadline_) {
    expire({});
  }
  return expired_;
}

void Watchdog::expire(const std::string& running) {
  if (expired_) {
    return;
  }
  expired_ = true;
  if (timedOut_) {
    timedOut_(running);
  }
}

// ---------------------------------------------------------------------------------------------

void VirtualTime::advance(Duration duration) {
  if (engine_ == nullptr) {
    loop_.advanceBy(duration);
    return;
  }
  waitUntil([] { return false; }, duration);
}

void VirtualTime::runUntilIdle() {
  if (engine_ == nullptr) {
    loop_.runUntilIdle();
    return;
  }
  settle();
}

bool VirtualTime::settle() {
  std::string busy;
  for (;;) {
    // The engine works on the wall clock: the deadline is looked at on every turn.
    if (watchdog_.expired()) {
      return false;
    }
    if (auto deadline = watchdog_.deadline(); deadline && Watchdog::Clock::now() >= *deadline) {
      // Past the limit on entering, right after a jump: what the engine is busy with now.
      watchdog_.expire(busy.empty() ? engine_->busyWith() : busy);
      return false;
    }
    engine_->pumpPending();
    if (loop_.runDue(kBatch) || watchdog_.expired()) {
      continue;
    }
    busy = engine_->busyWith();
    if (busy.empty()) {
      if (auto due = engine_->nextDue(); due && *due <= loop_.now()) {
        // What the page has due now fires before the phone's time may move on.
        engine_->timeIs(loop_.now());
        busy = "the page's timers";
        continue;
      }
      return true;
    }
    engine_->pumpUntil(Watchdog::Clock::now() + kEngineTurn);
  }
}

bool VirtualTime::waitUntil(const std::function<bool()>& condition, Duration limit) {
  if (engine_ != nullptr) {
    return waitWithEngine(condition, limit);
  }
  const auto deadline = loop_.now() + limit;
  for (;;) {
    if (condition()) {
      return true;
    }
    // The run loop looks at the wall clock as tasks run; the jumps here read no real clock.
    if (watchdog_.expired()) {
      return false;
    }
    const auto now = loop_.now();
    if (now >= deadline) {
      return false;
    }
    Duration step = deadline - now;
    if (auto due = loop_.nextDue(); due && *due < deadline) {
      step = std::max(Duration::zero(), *due - now);
    }
    loop_.advanceBy(step);
  }
}

// Only once the engine is quiet does the time jump: to the phone's next task, the engine's next
// due event or the limit, whichever comes first.
bool VirtualTime::waitWithEngine(const std::function<bool()>& condition, Duration limit) {
  const auto deadline = loop_.now() + limit;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (!settle()) {
      return false;
    }
    if (condition()) {
      return true;
    }
    const auto now = loop_.now();
    if (now >= deadline) {
      return false;
    }
    auto next = deadline;
    if (auto due = loop_.nextDue()) {
      next = std::min(next, *due);
    }
    if (auto due = engine_->nextDue()) {
      next = std::min(next, *due);
    }
    loop_.setNow(std::max(next, now));
    engine_->timeIs(loop_.now());
  }
}

// ---------------------------------------------------------------------------------------------

WallClockTime::WallClockTime(RunLoop& loop, Watchdog& watchdog, std::function<void()> beforeSleep)
    : TimeController(loop, watchdog), beforeSleep_(std::move(beforeSleep)) {}

void WallClockTime::follow() {
  if (!following_) {
    following_ = true;
    lastRead_ = Clock::now();
  }
}

void WallClockTime::begin() {
  if (!following_) {
    lastRead_ = Clock::now();
  }
}

bool WallClockTime::catchUp() {
  if (watchdog_.check()) {
    return false;
  }
  if (pump_ != nullptr) {
    pump_->pumpPending();
  }
  const auto read = Clock::now();
  loop_.setNow(loop_.now() + std::chrono::duration_cast<Duration>(read - lastRead_));
  lastRead_ = read;
  loop_.runDue(kBatch);
  return !watchdog_.expired();
}

void WallClockTime::sleep(Clock::time_point until) {
  const auto now = Clock::now();
  if (auto due = loop_.nextDue()) {
    until = std::min(until, now + onWallClock(*due - loop_.now()));
  }
  if (auto deadline = watchdog_.deadline()) {
    until = std::min(until, *deadline);
  }
  if (until <= now) {
    return;  // work is due, or the wait is over
  }
  if (beforeSleep_) {
    beforeSleep_();
  }
  if (pump_ != nullptr) {
    pump_->pumpUntil(until);
  } else {
    loop_.waitForDueTask(until);
  }
}

void WallClockTime::advance(Duration duration) {
  begin();
  const auto end = Clock::now() + onWallClock(duration);
  for (;;) {
    // Read before catching up, so that the last catch-up comes after the end and runs what fell
    // due within the wait.
    const bool last = Clock::now() >= end;
    if (!catchUp() || last) {
      return;
    }
    sleep(end);
  }
}

void WallClockTime::runUntilIdle() {
  begin();
  catchUp();
}

bool WallClockTime::waitUntil(const std::function<bool()>& condition, Duration limit) {
  begin();
  const auto end = Clock::now() + onWallClock(limit);
  for (;;) {
    const bool last = Clock::now() >= end;
    const bool running = catchUp();
    if (condition()) {
      return true;
    }
    if (!running || last) {
      return false;
    }
    sleep(std::min(end, Clock::now() + kLook));
  }
}

}  // namespace velto::sim
