// The entry point of the simulated engine's module: its functions and the key of the build that
// made it.
#include "sim/jsc/JscEntry.h"

#include "EngineAbi.h"
#include "sim/jsc/Engine.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/web/WebEngine.h"

namespace {

using velto::sim::Kernel;
using velto::sim::WebEngine;
using velto::sim::jsc::JscEngineFunctions;

std::unique_ptr<WebEngine> makeEngine(Kernel& kernel) {
  return velto::sim::jsc::makeEngine(kernel);
}

std::shared_ptr<void> keepPageMachines() {
  return velto::sim::keepPageMachines();
}

constexpr JscEngineFunctions kFunctions{VELTO_ENGINE_ABI, &makeEngine, &keepPageMachines};

}  // namespace

extern "C" const JscEngineFunctions* velto_jsc_engine() {
  return &kFunctions;
}
