#include "sim/push/provider/ProviderProtocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/foundation.h"

namespace velto::sim::provider {

namespace {

constexpr std::string_view kPathPrefix = "/3/device/";
constexpr std::size_t kMaxCollapseId = 64;

// The push types the service knows; only VoIP pushes reach this app.
constexpr std::array<std::string_view, 11> kPushTypes = {
    "alert", "background",   "location",   "voip",    "complication", "fileprovider",
    "mdm",   "liveactivity", "pushtotalk", "widgets", "controls"};

Refusal refuse(int status, std::string_view reason, std::string why) {
  return Refusal{status, std::string(reason), std::move(why), std::nullopt, {}};
}

const Header* find(const ProviderRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (header.name == name) {
      return &header;
    }
  }
  return nullptr;
}

// The headers the service reads may each come once.
std::optional<std::string> repeatedHeader(const ProviderRequest& request) {
  std::set<std::string_view> seen;
  for (const auto& header : request.headers) {
    const bool read = header.name.starts_with("apns-") || header.name == "authorization";
    if (read && !seen.insert(header.name).second) {
      return header.name;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// A topic is a bundle identifier, perhaps with a suffix: dot-separated words of letters, digits
// and hyphens.
bool wellFormedTopic(std::string_view topic) {
  if (topic.empty() || topic.front() == '.' || topic.back() == '.' ||
      topic.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(topic.begin(), topic.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-'; });
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The token's part of the path, or the refusal of a path that names none.
std::variant<std::vector<std::uint8_t>, Refusal> readPath(const std::string& path) {
  if (!std::string_view(path).starts_with(kPathPrefix)) {
    // Not echoed: a mistyped path may still hold most of a device token.
    return refuse(404, "BadPath", "the path is not /3/device/TOKEN");
  }
  const auto hex = std::string_view(path).substr(kPathPrefix.size());
  if (hex.empty()) {
    return refuse(400, "MissingDeviceToken", "the path names no device token");
  }
  auto bytes = hexBytes(hex);
  if (!bytes) {
    return refuse(400, "BadDeviceToken", "the device token in the path is not hexadecimal");
  }
  return std::move(*bytes);
}

std::optional<Refusal> checkAuthorization(const ProviderRequest& request,
                                          const ProviderRules& rules,
                                          std::chrono::system_clock::time_point now) {
  const auto* header = find(request, "authorization");
  const auto check = checkProviderToken(header ? header->value : "", rules.key, now);
  switch (check.kind) {
    case TokenCheck::Kind::ok:
      return std::nullopt;
    case TokenCheck::Kind::missing:
      return refuse(403, "MissingProviderToken", check.why);
    case TokenCheck::Kind::invalid:
      return refuse(403, "InvalidProviderToken", check.why);
    case TokenCheck::Kind::expired:
      return refuse(403, "ExpiredProviderToken", check.why);
  }
  return refuse(403, "InvalidProviderToken", check.why);
}

// The headers that say how to deliver: read into `push`, or the first that is bad.
std::optional<Refusal> readHeaders(const ProviderRequest& request, ProviderPush& push) {
  const auto* type = find(request, "apns-push-type");
  if (type != nullptr &&
      std::find(kPushTypes.begin(), kPushTypes.end(), type->value) == kPushTypes.end()) {
    return refuse(400, "InvalidPushType",
                  fmt::format("'{}' is not a push type", type->value.substr(0, 32)));
  }
  const auto* topic = find(request, "apns-topic");
  if (topic == nullptr) {
    return refuse(400, "MissingTopic", "the request has no apns-topic");
  }
  if (!wellFormedTopic(topic->value)) {
    return refuse(400, "BadTopic",
                  fmt::format("'{}' is not a bundle identifier", topic->value.substr(0, 64)));
  }
  push.topic = topic->value;
  // Without a type, a topic ending in .voip says it.
  push.pushType = type != nullptr                                   ? type->value
                  : std::string_view(push.topic).ends_with(".voip") ? "voip"
                                                                    : "alert";
  if (const auto* expiration = find(request, "apns-expiration")) {
    push.expiration = wholeNumber(expiration->value);
    if (!push.expiration) {
      return refuse(400, "BadExpirationDate",
                    fmt::format("apns-expiration '{}' is not seconds since 1970",
                                expiration->value.substr(0, 32)));
    }
  }
  if (const auto* priority = find(request, "apns-priority")) {
    const auto& value = priority->value;
    if (value != "10" && value != "5" && value != "1") {
      return refuse(400, "BadPriority",
                    fmt::format("apns-priority '{}' is not 10, 5 or 1", value.substr(0, 32)));
    }
    push.priority = std::stoi(value);
  }
  if (const auto* id = find(request, "apns-id"); id != nullptr && push.id.empty()) {
    return refuse(400, "BadMessageId",
                  fmt::format("apns-id '{}' is not a UUID", id->value.substr(0, 40)));
  }
  if (const auto* collapse = find(request, "apns-collapse-id")) {
    if (collapse->value.size() > kMaxCollapseId) {
      return refuse(400, "BadCollapseId",
                    fmt::format("apns-collapse-id has {} bytes; at most {}", collapse->value.size(),
                                kMaxCollapseId));
    }
    push.collapseId = collapse->value;
  }
  return std::nullopt;
}

std::optional<Refusal> readPayload(const ProviderRequest& request, const ProviderRules& rules,
                                   ProviderPush& push) {
  if (request.bodyTooLarge || request.body.size() > rules.maxPayload) {
    return refuse(413, "PayloadTooLarge",
                  request.bodyTooLarge
                      ? fmt::format("the payload has more than {} bytes", rules.maxPayload)
                      : fmt::format("the payload has {} bytes; a VoIP push has at most {}",
                                    request.body.size(), rules.maxPayload));
  }
  if (request.body.empty()) {
    return refuse(400, "PayloadEmpty", "the request has no payload");
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(request.body, ec);
  if (ec || !value.is_object()) {
    // The phone hands the app a dictionary: a body that is none carries no payload to deliver.
    return refuse(400, "PayloadEmpty", "the payload is not a JSON object");
  }
  push.payload = std::move(value.as_object());
  return std::nullopt;
}

// Whether this phone's app takes the push: its VoIP topic, on a token of the endpoint's
// environment that is still valid.
std::optional<Refusal> checkDestination(const ProviderPush& push, const ProviderRules& rules,
                                        const TokenStanding& standing) {
  if (standing.kind == TokenStanding::Kind::unknown) {
    return refuse(400, "BadDeviceToken", "the push service never issued this token");
  }
  if (standing.environment != rules.environment) {
    return refuse(400, "BadDeviceToken",
                  fmt::format("the token is the {} environment's; this endpoint plays {}",
                              toString(standing.environment), toString(rules.environment)));
  }
  const auto& bundle = rules.bundleIdentifier;
  const bool apps = bundle && (push.topic == *bundle || push.topic.starts_with(*bundle + "."));
  if (push.pushType != "voip") {
    if (apps) {
      return refuse(400, "TopicDisallowed",
                    fmt::format("the app takes only VoIP pushes, not {} pushes", push.pushType));
    }
    return refuse(400, "DeviceTokenNotForTopic",
                  fmt::format("the token is not for the topic '{}'", push.topic));
  }
  if (!bundle || push.topic != *bundle + ".voip") {
    return refuse(400, "DeviceTokenNotForTopic",
                  bundle ? fmt::format("the token is for {}.voip, not '{}'", *bundle, push.topic)
                         : std::string("the app on the phone has no bundle identifier"));
  }
  if (standing.kind == TokenStanding::Kind::invalidated) {
    Refusal gone = refuse(410, "Unregistered", "the token is no longer valid");
    gone.timestamp = standing.invalidatedAt;
    return gone;
  }
  return std::nullopt;
}

}  // namespace

std::string_view toString(Environment environment) {
  return environment == Environment::sandbox ? "sandbox" : "production";
}

Verdict judge(const ProviderRequest& request, const ProviderRules& rules,
              std::chrono::system_clock::time_point now,
              const std::function<TokenStanding(const std::vector<std::uint8_t>&)>& standingOf,
              const std::function<std::string()>& makeId) {
  // Every answer carries the request's apns-id, or a new one when it has none that reads.
  ProviderPush push;
  if (const auto* given = find(request, "apns-id")) {
    if (const auto uuid = platform::UUID::fromString(given->value)) {
      push.id = uuid->lowercaseString();
    }
  }
  const std::string id = push.id.empty() ? makeId() : push.id;
  const auto refused = [&id](Refusal refusal) -> Verdict {
    refusal.id = id;
    return refusal;
  };
  if (request.method != "POST") {
    return refused(refuse(405, "MethodNotAllowed",
                          fmt::format("the method is {}; the service takes POST only",
                                      request.method.substr(0, 16))));
  }
  auto path = readPath(request.path);
  if (auto* refusal = std::get_if<Refusal>(&path)) {
    return refused(std::move(*refusal));
  }
  if (auto repeated = repeatedHeader(request)) {
    return refused(
        refuse(400, "DuplicateHeaders", fmt::format("the header {} comes twice", *repeated)));
  }
  if (auto refusal = checkAuthorization(request, rules, now)) {
    return refused(std::move(*refusal));
  }
  push.token = std::move(std::get<std::vector<std::uint8_t>>(path));
  if (auto refusal = readHeaders(request, push)) {
    return refused(std::move(*refusal));
  }
  push.id = id;
  if (auto refusal = readPayload(request, rules, push)) {
    return refused(std::move(*refusal));
  }
  if (auto refusal = checkDestination(push, rules, standingOf(push.token))) {
    return refused(std::move(*refusal));
  }
  return push;
}

ProviderAnswer answerFor(const Verdict& verdict) {
  ProviderAnswer answer;
  if (const auto* push = std::get_if<ProviderPush>(&verdict)) {
    answer.status = 200;
    answer.headers.push_back({"apns-id", push->id});
    return answer;
  }
  const auto& refusal = std::get<Refusal>(verdict);
  answer.status = refusal.status;
  if (!refusal.id.empty()) {
    answer.headers.push_back({"apns-id", refusal.id});
  }
  boost::json::object body{{"reason", refusal.reason}};
  if (refusal.timestamp) {
    body["timestamp"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(refusal.timestamp->time_since_epoch())
            .count();
  }
  answer.body = boost::json::serialize(body);
  return answer;
}

}  // namespace velto::sim::provider
