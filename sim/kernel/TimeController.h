// The phone's time, in one place: what lets time pass (`advance`, `runUntilIdle`) and what waits
// for something to happen (`waitUntil`), on virtual time, where a wait jumps from one due task to
// the next, or on the wall clock, where it sleeps until work comes. A real engine that runs its
// own event loop contributes a pump to the wall-clock time, or a clock to the virtual time (its
// quiet, its next due event and a way to fire it), rather than driving the phone's time itself.
// The run's limit on the wall clock (`--timeout`) is a watchdog every wait ends at.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sim/foundation/RunLoop.h"

namespace velto::sim {

// The run's limit on the wall clock. Once it has passed, time runs out at the next look: a wait
// ends, the run loop looks every few hundred tasks, and a page's code is stopped where it is.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // `timedOut` runs once, when time runs out, with what was running (empty: unknown).
  explicit Watchdog(std::function<void(const std::string& running)> timedOut);

  // The limit, counted from now (none: no limit).
  void limit(std::optional<Clock::duration> limit);
  Clock::duration limitGiven() const { return limit_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // True once time has run out; the first look past the deadline makes it run out.
  bool check();
  // Time runs out now (a page's code found the deadline passed), if it has not already.
  void expire(const std::string& running);
  // The run ends now for another reason, whose own line says why: every wait ends as when time
  // runs out, with no line of the watchdog's.
  void stop() { expired_ = true; }
  bool expired() const { return expired_; }

 private:
  std::function<void(const std::string&)> timedOut_;
  Clock::duration limit_{};
  std::optional<Clock::time_point> deadline_;
  bool expired_ = false;
};

class TimeController {
 public:
  TimeController(RunLoop& loop, Watchdog& watchdog) : loop_(loop), watchdog_(watchdog) {}
  virtual ~TimeController() = default;
  TimeController(const TimeController&) = delete;
  TimeController& operator=(const TimeController&) = delete;

  TimePoint now() const { return loop_.now(); }
  // Lets `duration` pass, running what falls due.
  virtual void advance(Duration duration) = 0;
  // Runs what is due now.
  virtual void runUntilIdle() = 0;
  // Lets time pass until `condition` holds (looked at first, then whenever work ran or the wait
  // woke) or `limit` has passed. True when it holds; false at the limit or once time ran out.
  virtual bool waitUntil(const std::function<bool()>& condition, Duration limit) = 0;
  virtual bool followsWallClock() const = 0;

 protected:
  RunLoop& loop_;
  Watchdog& watchdog_;
};

// What a real engine gives the wall-clock time: one turn of its own event loop.
class TimePump {
 public:
  virtual ~TimePump() = default;
  // Handles what is pending, without blocking.
  virtual void pumpPending() = 0;
  // Blocks until the engine has work or `until` has come, then handles what came. A pump that a
  // post to the run loop from another thread does not wake returns often enough for it to run.
  virtual void pumpUntil(std::chrono::steady_clock::time_point until) = 0;
};

// What a real engine gives the virtual time: its event loop, whether it is quiet, and its page's
// clock. Virtual time moves only while the engine is quiet; then it jumps to the next due event,
// the phone's or the engine's.
class EngineClock : public TimePump {
 public:
  // What keeps the engine busy now (a load, a request, a script call, its page's clock), for a
  // person; empty when it is quiet: nothing happens in it until time moves.
  virtual std::string busyWith() = 0;
  // When the engine has something due next (read while it is quiet); none: nothing.
  virtual std::optional<TimePoint> nextDue() = 0;
  // The phone's time is `now`: the engine's clock moves there and fires what is due (and is busy
  // until it has).
  virtual void timeIs(TimePoint now) = 0;
};

// Time that jumps: nothing waits on a real clock, so a run costs what its tasks cost. With an
// engine's clock, it also waits (on the wall clock, for real) until the engine is quiet before it
// jumps, so a run costs what its tasks and the engine's work cost.
class VirtualTime final : public TimeController {
 public:
  using TimeController::TimeController;

  // The engine whose clock the virtual time drives; none: the phone alone.
  void setEngine(EngineClock* engine) { engine_ = engine; }
  EngineClock* engine() const { return engine_; }

  void advance(Duration duration) override;
  // With an engine, also until the engine is quiet and has nothing due now.
  void runUntilIdle() override;
  // Moves from one due task to the next, so a condition that already holds costs no time and
  // nothing due means a jump to the limit.
  bool waitUntil(const std::function<bool()>& condition, Duration limit) override;
  bool followsWallClock() const override { return false; }

 private:
  // Runs the phone's due tasks and the engine until both are quiet at the current time; false
  // once time ran out (naming what the engine was busy with).
  bool settle();
  bool waitWithEngine(const std::function<bool()>& condition, Duration limit);

  // How long one wait on the engine's events lasts at most: a post to the run loop from another
  // thread does not wake it.
  static constexpr auto kEngineTurn = std::chrono::milliseconds(10);
  static constexpr std::size_t kBatch = 1024;

  EngineClock* engine_ = nullptr;
};

// Time that follows the wall clock: a wait takes its real time, asleep until the phone's next task,
// a post from another thread, the pump's work, the end of the wait or the watchdog's deadline.
// While it is the phone's time, the phone's clock follows the wall clock throughout; otherwise
// each wait (the prompt between commands, a wait for the outside world) adds the real time that
// passed within it.
class WallClockTime final : public TimeController {
 public:
  using Clock = std::chrono::steady_clock;

  // `beforeSleep` runs before each sleep (what the output holds goes out).
  WallClockTime(RunLoop& loop, Watchdog& watchdog, std::function<void()> beforeSleep);

  // From now on the phone's clock follows the wall clock, between waits too.
  void follow();
  // The engine's event loop, run between the phone's tasks; none: the phone's own sleep.
  void setPump(TimePump* pump) { pump_ = pump; }
  TimePump* pump() const { return pump_; }

  void advance(Duration duration) override;
  void runUntilIdle() override;
  bool waitUntil(const std::function<bool()>& condition, Duration limit) override;
  bool followsWallClock() const override { return following_; }

 private:
  // Moves the phone's clock on by the real time that passed and runs what is due (with the pump's
  // pending work first); false once time ran out.
  bool catchUp();
  // Starts reading the wall clock now, unless the phone's clock already follows it.
  void begin();
  // Until the phone's next task, a post, the pump's work, `until` or the watchdog's deadline.
  void sleep(Clock::time_point until);

  // Tasks run between two looks at the wall clock: a flood of work posted from outside (a
  // provider's requests) must not stop the phone's time.
  static constexpr std::size_t kBatch = 1024;
  // A condition may turn on something outside that posts nothing (input on a terminal): a wait
  // looks at it this often.
  static constexpr auto kLook = std::chrono::milliseconds(50);

  std::function<void()> beforeSleep_;
  TimePump* pump_ = nullptr;
  bool following_ = false;
  Clock::time_point lastRead_ = Clock::now();
};

}  // namespace velto::sim
