// The entry point of the real engine's module: its functions and the key of the build that made it.
#include "sim/webkit/EngineEntry.h"

#include "EngineAbi.h"
#include "sim/kernel/Kernel.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/WebKitEngine.h"

namespace {

using velto::sim::Kernel;
using velto::sim::WebEngine;
using velto::sim::webkit::EngineFunctions;
using velto::sim::webkit::WebKitSettings;

std::unique_ptr<WebEngine> makeEngine(Kernel& kernel, const WebKitSettings& settings) {
  return velto::sim::webkit::makeEngine(kernel, settings);
}

constexpr EngineFunctions kFunctions{VELTO_ENGINE_ABI, &velto::sim::webkit::checkWebKit,
                                     &makeEngine};

}  // namespace

extern "C" const EngineFunctions* velto_webkit_engine() {
  return &kFunctions;
}
