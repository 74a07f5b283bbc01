// What the views of the simulated engine share: the front (its kernel, settings, network and
// numbers), the page table, the script calls and the failure injected for the next load. The
// engine owns it; a view reaches it only while the engine's flag is up.
#pragma once

#include <optional>

#include "platform/web.h"
#include "sim/jsc/PageTable.h"
#include "sim/jsc/ScriptCalls.h"
#include "sim/web/Backend.h"

namespace velto::sim {
class Kernel;
}  // namespace velto::sim

namespace velto::sim::jsc {

struct EngineState {
  explicit EngineState(WebFront& owner) : front(owner), kernel(owner.kernel()), scripts(owner) {}
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  WebFront& front;
  Kernel& kernel;
  PageTable pages;
  ScriptCalls scripts;
  // The next load that reaches the network fails with it.
  std::optional<platform::Error> failNext;
};

}  // namespace velto::sim::jsc
