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
  loop_.advanceBy(duration);
}

void VirtualTime::runUntilIdle() {
  loop_.runUntilIdle();
}

bool VirtualTime::waitUntil(const std::function<bool()>& condition, Duration limit) {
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
