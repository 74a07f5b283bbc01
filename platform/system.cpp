#include "platform/system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/hooks.h"

namespace velto::platform {

namespace {

// Written only on the main thread by `ScopedSystem`; read from any thread.
std::atomic<System*> installedSystem{nullptr};
std::atomic<PlatformHooks*> installedHooks{nullptr};
// The installation that put them there; main thread only.
const ScopedSystem* innermost = nullptr;

[[noreturn]] void stop(const char* why) {
  std::fprintf(stderr, "velto: %s\n", why);
  std::abort();
}

}  // namespace

System& System::current() {
  System* system = installedSystem.load();
  if (system == nullptr) {
    stop("no platform is installed for this process");
  }
  return *system;
}

PlatformHooks& PlatformHooks::current() {
  PlatformHooks* hooks = installedHooks.load();
  if (hooks == nullptr) {
    stop("no platform is installed for this process");
  }
  return *hooks;
}

ScopedSystem::ScopedSystem(System& system, PlatformHooks& hooks)
    : outer_(innermost),
      previousSystem_(installedSystem.exchange(&system)),
      previousHooks_(installedHooks.exchange(&hooks)) {
  innermost = this;
}

ScopedSystem::~ScopedSystem() {
  // Ending an outer installation first would leave the inner one current after its platform is
  // gone.
  if (innermost != this) {
    stop("platform installations ended out of order");
  }
  innermost = outer_;
  installedSystem.store(previousSystem_);
  installedHooks.store(previousHooks_);
}

}  // namespace velto::platform
