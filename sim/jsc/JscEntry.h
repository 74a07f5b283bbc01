// The simulated engine's entry point: what its module (libvelto-jsc-engine.so) exports and the
// binary looks up (sim/cli/ModuleCalls.cpp) the first time a phone needs its engine. The module
// holds the simulated engine and links JavaScriptCore (with GLib and ICU, most of the libraries a
// run would load); its calls to the phone resolve to the binary's own code, so the module and the
// binary must come from one build, which the key says. A run that plays nothing (--version,
// --help, a usage error) never loads it. Tests link the engine directly.
#pragma once

#include <memory>

namespace velto::sim {
class Kernel;
class WebEngine;
}  // namespace velto::sim

namespace velto::sim::jsc {

// What the module hands over. Only `abi` may be read before it has been checked.
struct JscEngineFunctions {
  // The key of the build that made the module (the real engine's key: same build, same key). It
  // stays the first member, so any module can be asked.
  const char* abi;
  // jsc::makeEngine.
  std::unique_ptr<WebEngine> (*makeEngine)(Kernel& kernel);
  // keepPageMachines.
  std::shared_ptr<void> (*keepPageMachines)();
};

}  // namespace velto::sim::jsc

// The module's one entry point, by this name.
#define VELTO_JSC_ENGINE_ENTRY "velto_jsc_engine"
extern "C" const velto::sim::jsc::JscEngineFunctions* velto_jsc_engine();
