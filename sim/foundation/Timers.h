// The app's main queue and its timers on the simulated phone: both run on the device's run loop,
// and both carry the flag of the app process they were made in, so nothing of an ended process
// runs.
#pragma once

#include <functional>
#include <memory>

#include "platform/foundation.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

class Device;

// `System::mainQueue`: work posted from any thread runs on the main thread, unless the process
// that posted it has ended by then.
class SimMainQueue final : public platform::DispatchQueue {
 public:
  explicit SimMainQueue(Device& device) : device_(device) {}
  void async(std::function<void()> work) override;

 private:
  Device& device_;
};

// `System::scheduledTimer`: fires on the main run loop until invalidated, for the process that
// made it.
class SimTimer final : public platform::Timer {
 public:
  // Traces the request; a timer asked for off the main thread is made but never fires.
  static std::shared_ptr<SimTimer> schedule(Device& device, double interval, bool repeats,
                                            std::function<void()> block);

  SimTimer(Device& device, double interval, bool repeats, std::function<void()> block);

  void invalidate() override;
  bool isValid() const override { return valid_; }

 private:
  void arm(const std::shared_ptr<SimTimer>& self);
  void fire(const std::shared_ptr<SimTimer>& self);

  Device& device_;
  std::shared_ptr<const SafetyFlag> appProcess_;
  double interval_;
  bool repeats_;
  std::function<void()> block_;
  bool valid_ = true;
  RunLoop::TaskId task_ = 0;
};

}  // namespace velto::sim
