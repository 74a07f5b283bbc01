// The push endpoint on the simulated phone: the push service's provider protocol on a loopback
// port, so that a backend's own push code can push to the phone. It lives as long as the tool;
// each scenario's phone is attached while it plays. Requests are judged and delivered on the
// phone's main thread, as the service's arrivals.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation.h"
#include "sim/foundation/RunLoop.h"
#include "sim/push/provider/ProviderProtocol.h"
#include "sim/push/provider/ProviderServer.h"
#include "sim/push/provider/ProviderToken.h"

namespace velto::sim {

class Kernel;
class PushService;

// The phone a push endpoint serves: its kernel, its push service and the installed app's bundle
// (whose identifier and push environment judge a request).
struct PushEndpointPhone {
  Kernel& kernel;
  PushService& service;
  const platform::Bundle& bundle;
};

struct PushEndpointSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: one the system picks
  // Where the endpoint's certificate is written, for clients to trust; empty: not written.
  std::string certificateFile;
  // The provider's key; absent: provider tokens are read but their signatures not checked.
  std::optional<provider::ProviderKey> key;
  provider::Environment environment = provider::Environment::production;
  // The bundle's information key whose text "development" makes the app's tokens the sandbox
  // environment's.
  std::string pushEnvironmentKey;
  // More requests than this for one token within `rateWindow` are refused (TooManyRequests).
  std::size_t rateLimit = 20;
  std::chrono::seconds rateWindow{10};
  provider::ServerLimits limits;
};

// How long the service keeps trying a push that expires at `expiration` (seconds since 1970),
// from `now`: absent, as long as it keeps pushes (`left` absent); 0 or past, once only (`keep`
// false); otherwise the time left, at most `kLongestKeep`.
struct Keeping {
  bool keep = true;
  std::optional<Duration> left;
};
inline constexpr std::chrono::seconds kLongestKeep{std::chrono::hours(24 * 365 * 100)};
Keeping keepingFor(std::optional<std::int64_t> expiration,
                   std::chrono::system_clock::time_point now);

// Defined in the push endpoint's module (libvelto-push-endpoint.so, which links GnuTLS, nghttp2
// and libjwt): the binary reaches it through the module's entry (sim/push/PushEndpointEntry.h),
// so only runs with --push-endpoint load those libraries. Tests link the module's code directly.
class PushEndpoint {
 public:
  // Listens now. Null with `*error` saying why when it cannot (or cannot write the certificate).
  static std::unique_ptr<PushEndpoint> start(PushEndpointSettings settings, std::string* error);
  virtual ~PushEndpoint() = default;

  virtual std::uint16_t port() const = 0;
  // "127.0.0.1:PORT", "[::1]:PORT"
  virtual std::string address() const = 0;

  // Requests go to `phone` from now on, its timeline saying where the endpoint listens; until
  // `detach`, which the phone's end must come after. Between two phones requests are answered
  // 503 (ServiceUnavailable). Main thread.
  virtual void attach(PushEndpointPhone phone) = 0;
  virtual void detach() = 0;
};

}  // namespace velto::sim
