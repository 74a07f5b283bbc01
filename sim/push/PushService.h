// The VoIP push service on the simulated phone: registration, the device token and incoming
// pushes, with the platform's rules about reporting pushes as calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/push.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

class Device;

struct PushServiceSettings {
  // From setting the desired types to the token's delivery.
  Duration tokenLatency = std::chrono::milliseconds(200);
  // A push completion not called within this time breaks the rule.
  Duration completionDeadline = std::chrono::seconds(30);
};

class PushService {
 public:
  explicit PushService(Device& device);
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // For `System::makePushRegistry`.
  std::shared_ptr<platform::PushRegistry> makeRegistry(
      std::shared_ptr<platform::DispatchQueue> queue);

  PushServiceSettings& settings() { return settings_; }

  // The device's current token (made from the seed at boot).
  const std::optional<std::vector<std::uint8_t>>& token() const { return token_; }
  // The service issues a new token; a registered app receives it.
  void issueToken(std::vector<std::uint8_t> token);
  // The service invalidates the token; a registered app is told.
  void invalidateToken();
  // The service delivers a VoIP push. An app that is not running is launched in the background
  // and receives the push once it has registered for VoIP pushes.
  void deliverVoIPPush(platform::JSONObject payload);

  // Pushes delivered to the app whose completion has not run yet.
  std::size_t openCompletions() const;

  // The app process ended: its registry is gone, waiting pushes are dropped.
  void appTerminated();

  class Registry;

 private:
  friend class Registry;

  Device& device_;
  PushServiceSettings settings_;
  std::optional<std::vector<std::uint8_t>> token_;
  std::weak_ptr<Registry> registry_;
  std::vector<platform::JSONObject> waiting_;  // pushes for an app that has not registered yet
  struct Delivery;
  std::vector<std::shared_ptr<Delivery>> deliveries_;
  // The current registry's time as the service's registry: it ends when a newer registry takes
  // over or the app process ends.
  std::unique_ptr<Lifetime> registration_;
  // Last, so that it goes first.
  Lifetime lifetime_;
};

}  // namespace velto::sim
