// The entry point of the push endpoint's module: its functions and the key of the build that made
// it.
#include "sim/push/PushEndpointEntry.h"

#include "EngineAbi.h"

namespace {

using velto::sim::PushEndpoint;
using velto::sim::PushEndpointFunctions;
using velto::sim::PushEndpointSettings;
using velto::sim::provider::ProviderKey;

std::optional<ProviderKey> readKey(std::string_view pem, std::string keyId, std::string* error) {
  return ProviderKey::fromPem(pem, std::move(keyId), error);
}

std::unique_ptr<PushEndpoint> start(PushEndpointSettings settings, std::string* error) {
  return PushEndpoint::start(std::move(settings), error);
}

constexpr PushEndpointFunctions kFunctions{VELTO_ENGINE_ABI, &readKey, &start};

}  // namespace

extern "C" const PushEndpointFunctions* velto_push_endpoint() {
  return &kFunctions;
}
