// The app's main queue on the simulated phone: work posted from any thread runs on the kernel's
// run loop, unless the process that posted it has ended by then.
#pragma once

#include <functional>

#include "platform/foundation.h"

namespace velto::sim {

class Kernel;

class SimMainQueue final : public platform::DispatchQueue {
 public:
  explicit SimMainQueue(Kernel& kernel) : kernel_(kernel) {}
  void async(std::function<void()> work) override;

 private:
  Kernel& kernel_;
};

}  // namespace velto::sim
