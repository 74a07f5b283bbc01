// The push endpoint's entry point: what its module (libvelto-push-endpoint.so) exports and the
// command line's loader (sim/cli/EngineModule) looks up. Like the real engine's module, it links
// nothing of the simulator: its calls to the phone (the kernel, the push service, the trace)
// resolve to the binary's own code, so the module and the binary must come from one build, which
// the key says.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/push/PushEndpoint.h"
#include "sim/push/provider/ProviderToken.h"

namespace velto::sim {

// What the module hands over. Only `abi` may be read before it has been checked.
struct PushEndpointFunctions {
  // The key of the build that made the module (the real engine's key: same build, same key). It
  // stays the first member, so any module can be asked.
  const char* abi;
  // provider::ProviderKey::fromPem: reading a key takes GnuTLS, which only the module links.
  std::optional<provider::ProviderKey> (*readKey)(std::string_view pem, std::string keyId,
                                                  std::string* error);
  // PushEndpoint::start.
  std::unique_ptr<PushEndpoint> (*start)(PushEndpointSettings settings, std::string* error);
};

}  // namespace velto::sim

// The module's one entry point, by this name.
#define VELTO_PUSH_ENDPOINT_ENTRY "velto_push_endpoint"
extern "C" const velto::sim::PushEndpointFunctions* velto_push_endpoint();
