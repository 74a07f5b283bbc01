// The app's timers on the simulated phone: they run on the kernel's run loop and carry the flag of
// the app process they were made in, so nothing of an ended process runs (the main queue, which
// does the same, is the kernel's own: sim/kernel/MainQueue.h).
#pragma once

#include <functional>
#include <memory>

#include "platform/foundation.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

class Kernel;

// `System::scheduledTimer`: fires on the main run loop until invalidated, for the process that
// made it.
class SimTimer final : public platform::Timer {
 public:
  // Traces the request; a timer asked for off the main thread is made but never fires.
  static std::shared_ptr<SimTimer> schedule(Kernel& kernel, double interval, bool repeats,
                                            std::function<void()> block);

  SimTimer(Kernel& kernel, double interval, bool repeats, std::function<void()> block);

  void invalidate() override;
  bool isValid() const override { return valid_; }

 private:
  void arm(const std::shared_ptr<SimTimer>& self);
  void fire(const std::shared_ptr<SimTimer>& self);

  Kernel& kernel_;
  std::shared_ptr<const SafetyFlag> appProcess_;
  double interval_;
  bool repeats_;
  std::function<void()> block_;
  bool valid_ = true;
  RunLoop::TaskId task_ = 0;
};

}  // namespace velto::sim
