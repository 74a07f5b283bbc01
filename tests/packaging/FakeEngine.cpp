// Stand-ins for the real engine's module, for the loader's refusals (check-engine-module): with
// VELTO_FAKE_ENTRY, the module of another build, whose key is not this build's; without, a module
// that is not the engine's at all.
#include "sim/webkit/EngineEntry.h"

#ifdef VELTO_FAKE_ENTRY

namespace {
constexpr velto::sim::webkit::EngineFunctions kAnotherBuild{"0.0.0/another-build", nullptr,
                                                            nullptr};
}  // namespace

extern "C" const velto::sim::webkit::EngineFunctions* velto_webkit_engine() {
  return &kAnotherBuild;
}

#else

extern "C" int velto_not_an_engine() {
  return 0;
}

#endif
