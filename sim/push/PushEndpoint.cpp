#include "sim/push/PushEndpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "sim/kernel/Kernel.h"
#include "sim/push/PushService.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::push;

// The token a request's path names, lower case and shortened as the timeline shows tokens.
std::string pathToken(const std::string& path) {
  constexpr std::string_view prefix = "/3/device/";
  if (!std::string_view(path).starts_with(prefix) || path.size() == prefix.size()) {
    return {};
  }
  std::string hex = path.substr(prefix.size(), 128);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Trace::shortToken(hex);
}

// A version-4 UUID from the phone's own random stream, so that a seed replays the same ids.
std::string newId(Kernel& kernel) {
  auto& random = kernel.random("push-endpoint");
  platform::UUID::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8; ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return platform::UUID(bytes).lowercaseString();
}

std::string expirationText(const std::optional<std::int64_t>& expiration) {
  return expiration ? std::to_string(*expiration) : "none";
}

// The endpoint: a provider server whose requests the attached phone judges.
class ServedPushEndpoint final : public PushEndpoint {
 public:
  explicit ServedPushEndpoint(PushEndpointSettings settings) : settings_(std::move(settings)) {}
  ~ServedPushEndpoint() override;

  bool listen(std::string* error);
  std::uint16_t port() const override;
  std::string address() const override;
  void attach(PushEndpointPhone phone) override;
  void detach() override;

 private:
  void onRequest(provider::ProviderRequest request, std::shared_ptr<provider::Reply> reply);
  // On the phone's main thread.
  void answer(const PushEndpointPhone& phone, const provider::ProviderRequest& request,
              provider::Reply& reply);
  bool tooMany(const std::vector<std::uint8_t>& token, std::chrono::steady_clock::time_point now);

  PushEndpointSettings settings_;
  std::unique_ptr<provider::ProviderServer> server_;
  std::mutex mutex_;
  std::optional<PushEndpointPhone> phone_;  // under the mutex
  // Requests handed to the phone and not yet done with.
  static constexpr std::size_t kMostWaiting = 256;
  std::atomic<std::size_t> waiting_{0};
  // Main thread only: recent requests per token, for the rate limit.
  std::map<std::vector<std::uint8_t>, std::deque<std::chrono::steady_clock::time_point>> recent_;
};

}  // namespace

Keeping keepingFor(std::optional<std::int64_t> expiration,
                   std::chrono::system_clock::time_point now) {
  if (!expiration) {
    return {true, std::nullopt};
  }
  // In whole seconds, before any finer unit: an expiration far off (9999999999, or one written
  // in milliseconds) would overflow one.
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*expiration == 0 || *expiration <= nowSeconds) {
    return {false, std::nullopt};
  }
  const auto left = std::min<std::int64_t>(*expiration - nowSeconds, kLongestKeep.count());
  return {true, std::chrono::duration_cast<Duration>(std::chrono::seconds(left))};
}

std::unique_ptr<PushEndpoint> PushEndpoint::start(PushEndpointSettings settings,
                                                  std::string* error) {
  auto endpoint = std::make_unique<ServedPushEndpoint>(std::move(settings));
  if (!endpoint->listen(error)) {
    return nullptr;
  }
  return endpoint;
}

bool ServedPushEndpoint::listen(std::string* error) {
  server_ = provider::ProviderServer::start(
      settings_.address, settings_.port,
      [this](provider::ProviderRequest request, std::shared_ptr<provider::Reply> reply) {
        onRequest(std::move(request), std::move(reply));
      },
      settings_.limits, error);
  if (!server_) {
    return false;
  }
  if (!settings_.certificateFile.empty()) {
    std::ofstream out(settings_.certificateFile, std::ios::binary | std::ios::trunc);
    out << server_->certificatePem();
    if (!out.flush()) {
      *error = fmt::format("cannot write the certificate to {}", settings_.certificateFile);
      return false;
    }
  }
  return true;
}

ServedPushEndpoint::~ServedPushEndpoint() {
  // The server's thread stops before the rest goes.
  server_.reset();
}

std::uint16_t ServedPushEndpoint::port() const {
  return server_->port();
}

std::string ServedPushEndpoint::address() const {
  const bool v6 = settings_.address.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", settings_.address, port())
            : fmt::format("{}:{}", settings_.address, port());
}

void ServedPushEndpoint::attach(PushEndpointPhone phone) {
  TraceFields fields{{"address", address()},
                     {"environment", std::string(toString(settings_.environment))}};
  if (settings_.key) {
    fields.push_back({"authentication", "ES256 key " + settings_.key->keyId()});
  } else {
    fields.push_back({"authentication", "not checked: no provider key was given"});
  }
  if (!settings_.certificateFile.empty()) {
    fields.push_back({"certificate", settings_.certificateFile});
  }
  phone.kernel.log(kArea, Direction::world, event::push::endpointListening, std::move(fields));
  phone.service.setEndpointAttached(true);
  recent_.clear();
  std::lock_guard lock(mutex_);
  phone_.emplace(phone);
}

void ServedPushEndpoint::detach() {
  std::lock_guard lock(mutex_);
  phone_.reset();
}

// On the server's thread: the phone judges the request on its main thread. A request that comes
// between two phones, or whose phone ends before it is judged, is answered as unavailable when
// its reply is dropped.
void ServedPushEndpoint::onRequest(provider::ProviderRequest request,
                                   std::shared_ptr<provider::Reply> reply) {
  std::lock_guard lock(mutex_);
  if (!phone_) {
    return;
  }
  // Requests waiting for the phone are bounded: past the bound the service is too busy at once,
  // without a timeline line (a flood would be one line a request).
  if (waiting_.load() >= kMostWaiting) {
    reply->answer({429, {}, R"({"reason":"TooManyRequests"})"});
    return;
  }
  // Counted until the task is done with, whether it runs or goes with its phone.
  struct Waiting {
    explicit Waiting(std::atomic<std::size_t>& counter) : count(counter) { ++count; }
    ~Waiting() { --count; }
    std::atomic<std::size_t>& count;
  };
  auto waiting = std::make_shared<Waiting>(waiting_);
  const PushEndpointPhone phone = *phone_;
  phone.kernel.loop().post([this, phone, waiting, request = std::move(request),
                            reply = std::move(reply)] { answer(phone, request, *reply); });
}

bool ServedPushEndpoint::tooMany(const std::vector<std::uint8_t>& token,
                                 std::chrono::steady_clock::time_point now) {
  auto& recent = recent_[token];
  while (!recent.empty() && now - recent.front() >= settings_.rateWindow) {
    recent.pop_front();
  }
  if (recent.size() >= settings_.rateLimit) {
    return true;
  }
  recent.push_back(now);
  return false;
}

void ServedPushEndpoint::answer(const PushEndpointPhone& phone,
                                const provider::ProviderRequest& request, provider::Reply& reply) {
  Kernel& kernel = phone.kernel;
  auto& service = phone.service;
  const auto wallNow = std::chrono::system_clock::now();
  const auto phoneNow = kernel.loop().now();
  const auto environment = phone.bundle.objectForInfoDictionaryKey(settings_.pushEnvironmentKey);
  const auto tokensEnvironment =
      environment && environment->is_string() && environment->get_string() == "development"
          ? provider::Environment::sandbox
          : provider::Environment::production;
  provider::ProviderRules rules;
  rules.environment = settings_.environment;
  rules.bundleIdentifier = phone.bundle.bundleIdentifier();
  rules.key = settings_.key ? &*settings_.key : nullptr;
  const auto standingOf = [&](const std::vector<std::uint8_t>& token) {
    provider::TokenStanding standing;
    const auto known = service.standingOf(token);
    if (!known.issued) {
      return standing;
    }
    standing.environment = tokensEnvironment;
    standing.kind = provider::TokenStanding::Kind::current;
    if (known.invalidatedAt) {
      standing.kind = provider::TokenStanding::Kind::invalidated;
      // The phone's moment on the wall clock: as long ago as it was on the phone.
      standing.invalidatedAt =
          wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        phoneNow - *known.invalidatedAt);
    }
    return standing;
  };
  auto verdict =
      provider::judge(request, rules, wallNow, standingOf, [&] { return newId(kernel); });
  if (auto* push = std::get_if<provider::ProviderPush>(&verdict);
      push != nullptr && tooMany(push->token, std::chrono::steady_clock::now())) {
    verdict = provider::Refusal{429, "TooManyRequests",
                                fmt::format("more than {} requests for this token within {} s",
                                            settings_.rateLimit, settings_.rateWindow.count()),
                                std::nullopt, push->id};
  }
  if (const auto* refusal = std::get_if<provider::Refusal>(&verdict)) {
    TraceFields fields{{"status", TraceValue::number(refusal->status)},
                       {"reason", refusal->reason},
                       {"why", refusal->why}};
    if (auto token = pathToken(request.path); !token.empty()) {
      fields.push_back({"token", token});
    }
    fields.push_back({"id", refusal->id});
    kernel.log(kArea, Direction::world, event::push::requestRefused, std::move(fields));
  } else {
    auto& push = std::get<provider::ProviderPush>(verdict);
    PushService::ProviderDelivery delivery;
    delivery.id = push.id;
    delivery.fields = {{"topic", push.topic},
                       {"priority", TraceValue::number(push.priority)},
                       {"expiration", expirationText(push.expiration)}};
    if (push.collapseId) {
      delivery.fields.push_back({"collapse-id", *push.collapseId});
    }
    // Kept at most until its expiration, counted on the phone's clock from now.
    const auto keeping = keepingFor(push.expiration, wallNow);
    delivery.keep = keeping.keep;
    if (keeping.left) {
      delivery.keepUntil = phoneNow + *keeping.left;
    }
    service.deliverProviderPush(std::move(push.payload), std::move(delivery));
  }
  reply.answer(provider::answerFor(verdict));
  service.endpointRequestAnswered();
}

}  // namespace velto::sim
