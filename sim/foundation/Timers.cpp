// The main queue and timers: what runs on the run loop for the app, and the trace of timers.
#include "sim/foundation/Timers.h"

#include <chrono>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

void SimMainQueue::async(std::function<void()> work) {
  device_.loop().post(device_.whileAppLives(std::move(work)));
}

std::shared_ptr<SimTimer> SimTimer::schedule(Device& device, double interval, bool repeats,
                                             std::function<void()> block) {
  device.log(area::timer, Direction::toPlatform, "scheduledTimer",
             {{"interval", text::seconds(interval)}, {"repeats", text::yesNo(repeats)}});
  auto timer = std::make_shared<SimTimer>(device, interval, repeats, std::move(block));
  if (!device.loop().isMainThread()) {
    // A timer belongs to the calling thread's run loop; other threads here have none.
    device.log(area::timer, Direction::world, "timer will never fire",
               {{"why", "scheduled on a thread without a run loop"}});
    return timer;
  }
  timer->arm(timer);
  return timer;
}

SimTimer::SimTimer(Device& device, double interval, bool repeats, std::function<void()> block)
    : device_(device),
      appProcess_(device.appProcess()),
      interval_(interval),
      repeats_(repeats),
      block_(std::move(block)) {}

void SimTimer::arm(const std::shared_ptr<SimTimer>& self) {
  const auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(interval_));
  // The run loop holds a scheduled timer until it fires or is invalidated, as the platform's
  // does, so a timer the app lets go of still fires.
  task_ = device_.loop().schedule(delay, safeTask(appProcess_, [self] { self->fire(self); }));
}

void SimTimer::invalidate() {
  if (!valid_) {
    return;
  }
  valid_ = false;
  device_.loop().cancel(task_);
  device_.log(area::timer, Direction::toPlatform, "invalidate",
              {{"interval", text::seconds(interval_)}});
}

void SimTimer::fire(const std::shared_ptr<SimTimer>& self) {
  if (!valid_) {
    return;
  }
  device_.log(area::timer, Direction::toApp, "fired", {{"interval", text::seconds(interval_)}});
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
