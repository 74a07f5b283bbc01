// The push service's provider protocol, as the real service judges a request: which requests it
// refuses, with which status and reason, and what an accepted request asks the service to do.
// Pure: the phone's part (which tokens it issued, its app's bundle identifier) comes in as values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "sim/push/provider/ProviderServer.h"
#include "sim/push/provider/ProviderToken.h"

namespace velto::sim::provider {

// The service's two environments; a token belongs to one of them.
enum class Environment { production, sandbox };
std::string_view toString(Environment environment);  // "production", "sandbox"

// A VoIP push's largest payload, in bytes.
inline constexpr std::size_t kMaxVoIPPayload = 5120;

// What the service knows of a device token.
struct TokenStanding {
  enum class Kind { unknown, current, invalidated };
  Kind kind = Kind::unknown;
  Environment environment = Environment::production;
  // For an invalidated token: when it stopped being valid, on the wall clock.
  std::chrono::system_clock::time_point invalidatedAt{};
};

struct ProviderRules {
  // The endpoint plays this environment: a token of the other one is not known here.
  Environment environment = Environment::production;
  // The bundle identifier of the app on the phone (absent: none, so no topic is its).
  std::optional<std::string> bundleIdentifier;
  // The provider's key; absent: any well-formed provider token is taken.
  const ProviderKey* key = nullptr;
  std::size_t maxPayload = kMaxVoIPPayload;
};

// A request the service accepts: what to deliver and how long to keep trying.
struct ProviderPush {
  std::vector<std::uint8_t> token;
  std::string id;  // apns-id: the request's (lower case) or a new one
  std::string topic;
  std::string pushType;  // "voip"
  int priority = 10;
  // Seconds since the epoch after which the service gives up; 0: delivered at once or never;
  // absent: kept as long as the service keeps pushes.
  std::optional<std::int64_t> expiration;
  std::optional<std::string> collapseId;
  boost::json::object payload;
};

struct Refusal {
  int status = 400;
  std::string reason;  // the service's own word, such as "BadDeviceToken"
  std::string why;     // for the timeline, in plain words
  // 410 only: when the token stopped being valid.
  std::optional<std::chrono::system_clock::time_point> timestamp;
  // The request's apns-id, or the one made for it: every answer carries one.
  std::string id;
};

using Verdict = std::variant<ProviderPush, Refusal>;

// Judges `request` as the service would at wall-clock time `now`. `standingOf` tells what the
// phone knows of a token; `makeId` makes an apns-id for a request that has none.
Verdict judge(const ProviderRequest& request, const ProviderRules& rules,
              std::chrono::system_clock::time_point now,
              const std::function<TokenStanding(const std::vector<std::uint8_t>&)>& standingOf,
              const std::function<std::string()>& makeId);

// The answer the service sends: 200 with the apns-id, or the refusal's status with its JSON body
// (`{"reason":"…"}`, with `"timestamp"` in milliseconds for a 410).
ProviderAnswer answerFor(const Verdict& verdict);

}  // namespace velto::sim::provider
