// Timers: what runs on the run loop for the app when a timer fires, and the trace of timers.
#include "sim/foundation/Timers.h"

#include <chrono>

#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

std::shared_ptr<SimTimer> SimTimer::schedule(Kernel& kernel, double interval, bool repeats,
                                             std::function<void()> block) {
  kernel.log(area::timer, Direction::toPlatform, event::timer::scheduledTimer,
             {{"interval", TraceValue::seconds(interval)}, {"repeats", text::yesNo(repeats)}});
  auto timer = std::make_shared<SimTimer>(kernel, interval, repeats, std::move(block));
  if (!kernel.loop().isMainThread()) {
    // A timer belongs to the calling thread's run loop; other threads here have none.
    kernel.log(area::timer, Direction::world, event::timer::willNeverFire,
               {{"why", "scheduled on a thread without a run loop"}});
    return timer;
  }
  timer->arm(timer);
  return timer;
}

SimTimer::SimTimer(Kernel& kernel, double interval, bool repeats, std::function<void()> block)
    : kernel_(kernel),
      appProcess_(kernel.appProcess()),
      interval_(interval),
      repeats_(repeats),
      block_(std::move(block)) {}

void SimTimer::arm(const std::shared_ptr<SimTimer>& self) {
  const auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(interval_));
  // The run loop holds a scheduled timer until it fires or is invalidated, as the platform's
  // does, so a timer the app lets go of still fires.
  task_ = kernel_.loop().schedule(delay, safeTask(appProcess_, [self] { self->fire(self); }));
}

void SimTimer::invalidate() {
  if (!valid_) {
    return;
  }
  valid_ = false;
  kernel_.loop().cancel(task_);
  kernel_.log(area::timer, Direction::toPlatform, event::timer::invalidate,
              {{"interval", TraceValue::seconds(interval_)}});
}

void SimTimer::fire(const std::shared_ptr<SimTimer>& self) {
  if (!valid_) {
    return;
  }
  kernel_.log(area::timer, Direction::toApp, event::timer::fired,
              {{"interval", TraceValue::seconds(interval_)}});
  if (repeats_) {
    arm(self);
  } else {
    valid_ = false;
  }
  // Copy first: the block may drop the last reference to this timer.
  auto block = block_;
  block();
}

}  // namespace velto::sim
