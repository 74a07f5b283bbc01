// A stand-in for the push endpoint's module from another build, whose key is not this build's,
// for the loader's refusal (check-push-module).
#include "sim/push/PushEndpointEntry.h"

namespace {
constexpr velto::sim::PushEndpointFunctions kAnotherBuild{"0.0.0/another-build", nullptr, nullptr};
}  // namespace

extern "C" const velto::sim::PushEndpointFunctions* velto_push_endpoint() {
  return &kAnotherBuild;
}
