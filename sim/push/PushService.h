// The VoIP push service on the simulated phone: registration, the device token and incoming
// pushes, with the platform's rules about reporting pushes as calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/push.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"

namespace velto::sim {

class Kernel;

struct PushServiceSettings {
  // From setting the desired types to the token's delivery.
  Duration tokenLatency = std::chrono::milliseconds(200);
  // A push completion not called within this time breaks the rule.
  Duration completionDeadline = std::chrono::seconds(30);
};

class PushService {
 public:
  explicit PushService(Kernel& kernel);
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
  // and receives the push once it has registered for VoIP pushes. While the phone is off the push
  // service, the service keeps the push (the latest one only) until the phone is back.
  void deliverVoIPPush(platform::JSONObject payload);

  // A push a provider sent through the push endpoint, as the service accepted it.
  struct ProviderDelivery {
    std::string id;  // its apns-id
    // What the request said, for its arrival line: topic, priority, expiration.
    TraceFields fields;
    // While the phone is off the push service: false, the push is tried once and dropped (its
    // expiration is 0 or has passed); true, kept until `keepUntil` (absent: no limit).
    bool keep = true;
    std::optional<TimePoint> keepUntil;
  };
  void deliverProviderPush(platform::JSONObject payload, ProviderDelivery delivery);

  // The phone leaves the push service (no network to it) or comes back: pushes meanwhile wait at
  // the service, and the one kept is delivered on return.
  void setReachable(bool reachable);

  // What the service knows of a token it may have issued: the current one, an earlier one (no
  // longer valid since `invalidatedAt`), or none of its own.
  struct Standing {
    bool issued = false;
    std::optional<TimePoint> invalidatedAt;  // absent: still valid
  };
  Standing standingOf(const std::vector<std::uint8_t>& token) const;

  // The push endpoint's requests, for `wait for push`: whether an endpoint serves this phone, and
  // each request it answered (delivered or refused), taken once.
  void setEndpointAttached(bool attached) { endpointAttached_ = attached; }
  bool endpointAttached() const { return endpointAttached_; }
  void endpointRequestAnswered() { ++answered_; }
  bool takeAnsweredRequest() {
    if (taken_ == answered_) {
      return false;
    }
    ++taken_;
    return true;
  }

  // Pushes delivered to the app whose completion has not run yet.
  std::size_t openCompletions() const;

  // The app process ended (the service hears it from the kernel): its registry is gone, waiting
  // pushes are dropped.
  void appTerminated();

  class Registry;

 private:
  friend class Registry;

  // What the call screen tells of the app's new-call reports in this process (through the kernel's
  // events): how many it made, and when each one not answered yet is due to be. The rule on a
  // push's completion reads them.
  bool reportAnswered(std::size_t number) const;
  TimePoint answerDue(std::size_t number) const;

  Kernel& kernel_;
  PushServiceSettings settings_;
  std::size_t reportsMade_ = 0;
  std::map<std::size_t, TimePoint> unansweredReports_;
  struct {
    std::size_t processEnded = 0;
    std::size_t callReported = 0;
    std::size_t callReportAnswered = 0;
  } subscriptions_;
  std::optional<std::vector<std::uint8_t>> token_;
  std::weak_ptr<Registry> registry_;
  void route(platform::JSONObject payload);
  void keep(platform::JSONObject payload, std::string id, std::optional<TimePoint> until);
  void dropKept(std::string_view why);

  std::vector<platform::JSONObject> waiting_;  // pushes for an app that has not registered yet
  // Every token the service issued on this phone, oldest first, with when it stopped being valid.
  struct Issued {
    std::vector<std::uint8_t> bytes;
    std::optional<TimePoint> invalidatedAt;
  };
  std::vector<Issued> issued_;
  bool reachable_ = true;
  // The one push kept for the phone while it is off the push service.
  struct Kept {
    platform::JSONObject payload;
    std::string id;  // "scenario" for a scenario's push
    RunLoop::TaskId expiry = 0;
  };
  std::optional<Kept> kept_;
  bool endpointAttached_ = false;
  std::uint64_t answered_ = 0;
  std::uint64_t taken_ = 0;
  struct Delivery;
  std::vector<std::shared_ptr<Delivery>> deliveries_;
  // The current registry's time as the service's registry: it ends when a newer registry takes
  // over or the app process ends.
  std::unique_ptr<Lifetime> registration_;
  // Last, so that it goes first.
  Lifetime lifetime_;
};

}  // namespace velto::sim
