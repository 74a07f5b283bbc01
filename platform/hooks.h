// The platform's side of the seam: what only the platform's own base classes call on the platform
// under them, and how the platform makes itself current for a process. The app never includes
// this header; it reaches the platform through `System` alone.
#pragma once

#include <functional>
#include <memory>

#include "platform/system.h"
#include "platform/ui.h"

namespace velto::platform {

// Called by `ViewController` (platform/ui.cpp), on the main thread, never by the app directly.
class PlatformHooks {
 public:
  virtual ~PlatformHooks() = default;

  // The hooks of the platform installed now; stopping the process when none is.
  static PlatformHooks& current();

  // `presentViewController`: shows `controller` over `presenter`. The completion, if any, runs
  // later on the main thread, not once the process has ended.
  virtual void present(ViewController& presenter, std::shared_ptr<ViewController> controller,
                       bool animated, std::function<void()> completion) = 0;
  // A view controller's view was made or replaced (absent when dropped).
  virtual void viewControllerDidSetView(ViewController& controller) = 0;
};

// Makes a platform current for as long as it lives, then puts back the one that was current
// before (none included), so installations nest. Made and ended on the main thread, innermost
// first: ending one that is not the innermost stops the process.
class ScopedSystem {
 public:
  ScopedSystem(System& system, PlatformHooks& hooks);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  const ScopedSystem* outer_;
  System* previousSystem_;
  PlatformHooks* previousHooks_;
};

}  // namespace velto::platform
