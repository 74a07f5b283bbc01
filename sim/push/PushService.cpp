#include "sim/push/PushService.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <boost/json/serialize.hpp>

#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/Trace.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::push;

std::string hexText(const std::vector<std::uint8_t>& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

std::string shortToken(const std::vector<std::uint8_t>& bytes) {
  return Trace::shortToken(hexText(bytes));
}

}  // namespace

// One push handed to the app and what became of its completion. The completion may be called on
// a thread of the call service's, so everything here is read and written under the lock.
struct PushService::Delivery {
  Delivery(PushService& owner, std::size_t reports)
      : kernel(owner.kernel_),
        service(owner),
        serviceLife(owner.lifetime_.flag()),
        process(kernel.appProcess()),
        reportsBefore(reports) {}

  // Nothing is judged once the service, or the process the push was delivered in, is gone.
  bool judged() const { return serviceLife->alive() && process->alive(); }

  std::mutex mutex;
  Kernel& kernel;
  PushService& service;  // used only while judged
  std::shared_ptr<const SafetyFlag> serviceLife;
  std::shared_ptr<const SafetyFlag> process;
  std::size_t reportsBefore = 0;  // new-call reports made before the callback ran
  bool inCallback = true;
  int completions = 0;
  RunLoop::TaskId deadline = 0;
  Duration allowed{};     // from the callback's return (or the report's answer) to the completion
  TimePoint answerDue{};  // when the system answers the push's report

  static void complete(const std::shared_ptr<Delivery>& self) {
    std::lock_guard lock(self->mutex);
    if (!self->judged()) {
      return;
    }
    Kernel& kernel = self->kernel;
    ++self->completions;
    kernel.log(kArea, Direction::toPlatform, event::push::completion);
    if (self->completions > 1) {
      kernel.violation(kArea, event::push::completionCalledTwice);
      return;
    }
    if (self->deadline != 0) {
      kernel.loop().cancel(self->deadline);
    }
    // The platform wants the completion only once the push was reported as a call; a push that
    // is never reported breaks its own rule when the callback returns.
    if (self->inCallback && self->service.reportsMade_ <= self->reportsBefore) {
      kernel.violation(kArea, event::push::completionBeforeReport);
    }
  }

  // Armed once the callback returned with the push reported and its completion still owed. The
  // app may wait for the system's answer to its report before it completes the push, so the
  // system's own delay is not the app's: when the report is still unanswered at the deadline, the
  // time counts again from the answer.
  static void armDeadline(const std::shared_ptr<Delivery>& self, Duration after) {
    auto check = [weak = std::weak_ptr<Delivery>(self)] {
      auto open = weak.lock();
      if (!open) {
        return;
      }
      std::lock_guard openLock(open->mutex);
      if (!open->judged() || open->completions > 0) {
        return;
      }
      Kernel& phone = open->kernel;
      // The first report made in the callback is the push's; others may be answered sooner.
      if (!open->service.reportAnswered(open->reportsBefore)) {
        const auto now = phone.loop().now();
        const auto untilAnswer = open->answerDue > now ? open->answerDue - now : Duration::zero();
        armDeadline(open, untilAnswer + open->allowed);
        return;
      }
      phone.violation(kArea, event::push::completionNotCalledInTime);
    };
    self->deadline = self->kernel.loop().schedule(after, std::move(check));
  }
};

// The app's registry. Once a newer registry takes over, or its process ends, the service no
// longer listens to it nor calls it.
class PushService::Registry final : public platform::PushRegistry,
                                    public std::enable_shared_from_this<Registry> {
 public:
  Registry(PushService& service, std::shared_ptr<platform::DispatchQueue> queue)
      : service_(service),
        tenure_(service.registration_->flag()),
        appProcess_(service.kernel_.appProcess()),
        queue_(std::move(queue)) {}

  // Still the service's registry, in the process that made it.
  bool live() const { return tenure_->alive() && appProcess_->alive(); }
  template <class Task>
  auto whileLive(Task task) const {
    return safeTask(tenure_, safeTask(appProcess_, std::move(task)));
  }

  void setDelegate(std::weak_ptr<platform::PushRegistryDelegate> delegate) override {
    if (!live()) {
      return;
    }
    service_.kernel_.log(kArea, Direction::toPlatform, event::push::setDelegate);
    delegate_ = std::move(delegate);
  }

  void setDesiredPushTypes(const std::set<platform::PushType>& types) override {
    if (!live()) {
      return;
    }
    service_.kernel_.log(kArea, Direction::toPlatform, event::push::setDesiredPushTypes,
                         {{"types", text::pushTypes(types)}});
    wantsVoIP_ = types.contains(platform::PushType::voIP);
    if (!wantsVoIP_) {
      active_ = false;
      return;
    }
    // The service answers every registration with the current token, later launches included.
    service_.kernel_.loop().schedule(service_.settings_.tokenLatency,
                                     whileLive([weak = weak_from_this()] {
                                       if (auto self = weak.lock()) {
                                         self->answerRegistration();
                                       }
                                     }));
  }

  // Registered and answered: tokens and pushes go straight to the app.
  bool isActive() const { return live() && wantsVoIP_ && active_; }

  void sendToken(std::vector<std::uint8_t> bytes) {
    toDelegate(
        [bytes = std::move(bytes)](Registry& self, platform::PushRegistryDelegate& delegate) {
          self.service_.kernel_.log(kArea, Direction::toApp, event::push::didUpdatePushCredentials,
                                    {{"token", shortToken(bytes)}});
          delegate.didUpdatePushCredentials(self, platform::PushCredentials{bytes},
                                            platform::PushType::voIP);
        });
  }

  void sendInvalidation() {
    toDelegate([](Registry& self, platform::PushRegistryDelegate& delegate) {
      self.service_.kernel_.log(kArea, Direction::toApp,
                                event::push::didInvalidatePushTokenForType);
      delegate.didInvalidatePushTokenForType(self, platform::PushType::voIP);
    });
  }

  // The push goes with the registry's process if that ends first.
  void sendPush(platform::JSONObject payload) {
    queue_->async(whileLive([weak = weak_from_this(), payload = std::move(payload)] {
      if (auto self = weak.lock()) {
        self->deliverPush(payload);
      }
    }));
  }

 private:
  // A callback on the registry's queue, skipped once the registry or its delegate is gone.
  template <typename Callback>
  void toDelegate(Callback callback) {
    queue_->async(whileLive([weak = weak_from_this(), callback = std::move(callback)] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      if (auto delegate = self->delegate_.lock()) {
        callback(*self, *delegate);
      }
    }));
  }

  void answerRegistration() {
    if (!wantsVoIP_) {
      return;
    }
    active_ = true;
    if (service_.token_) {
      sendToken(*service_.token_);
    }
    if (service_.registry_.lock().get() != this) {
      return;
    }
    auto waiting = std::move(service_.waiting_);
    service_.waiting_.clear();
    for (auto& payload : waiting) {
      sendPush(std::move(payload));
    }
  }

  void deliverPush(const platform::JSONObject& payload);
  // The app's callback has returned: the push must have been reported as a call.
  void afterCallback(const std::shared_ptr<Delivery>& delivery);

  PushService& service_;
  std::shared_ptr<const SafetyFlag> tenure_;
  std::shared_ptr<const SafetyFlag> appProcess_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::weak_ptr<platform::PushRegistryDelegate> delegate_;
  bool wantsVoIP_ = false;
  bool active_ = false;
};

void PushService::Registry::deliverPush(const platform::JSONObject& payload) {
  Kernel& kernel = service_.kernel_;
  const std::string text = boost::json::serialize(payload);
  auto delegate = delegate_.lock();
  if (!delegate) {
    kernel.log(kArea, Direction::world, event::push::voipPushDropped,
               {{"why", "the registry has no delegate"}, {"payload", text}});
    return;
  }
  auto delivery = std::make_shared<Delivery>(service_, service_.reportsMade_);
  std::erase_if(service_.deliveries_, [](const std::shared_ptr<Delivery>& d) {
    std::lock_guard lock(d->mutex);
    return d->completions > 0;
  });
  service_.deliveries_.push_back(delivery);

  kernel.log(kArea, Direction::toApp, event::push::didReceiveIncomingPush, {{"payload", text}});
  kernel.topics().pushDelivered.publish({payload});
  delegate->didReceiveIncomingPushWithPayload(
      *this, platform::PushPayload{payload, platform::PushType::voIP}, platform::PushType::voIP,
      [delivery] { Delivery::complete(delivery); });
  delegate.reset();
  afterCallback(delivery);
}

void PushService::Registry::afterCallback(const std::shared_ptr<Delivery>& delivery) {
  Kernel& kernel = service_.kernel_;
  const std::size_t reports = service_.reportsMade_;
  {
    std::lock_guard lock(delivery->mutex);
    delivery->inCallback = false;
  }
  if (reports <= delivery->reportsBefore) {
    kernel.violation(kArea, event::push::notReportedAsCall);
    // What the real system does to such an app. This registry may go with it.
    kernel.processes().terminate(kernel.processes().current(),
                                 "it never posted an incoming call for a VoIP push");
    return;
  }
  std::lock_guard lock(delivery->mutex);
  if (delivery->completions == 0 && delivery->judged()) {
    // The report was made in the callback, just now: the system answers it after its latency.
    delivery->answerDue = service_.answerDue(delivery->reportsBefore);
    delivery->allowed = service_.settings_.completionDeadline;
    Delivery::armDeadline(delivery, delivery->allowed);
  }
}

PushService::PushService(Kernel& kernel) : kernel_(kernel) {
  auto& topics = kernel_.topics();
  subscriptions_.processEnded = topics.processEnded.subscribe(
      [this](const topics::ProcessEnded& ended) {
        if (ended.current) {
          appTerminated();
        }
      },
      topics::ProcessEndOrder::pushService);
  subscriptions_.callReported =
      topics.callReported.subscribe([this](const topics::CallReported& report) {
        reportsMade_ = report.number + 1;
        unansweredReports_[report.number] = report.answerDue;
      });
  subscriptions_.callReportAnswered =
      topics.callReportAnswered.subscribe([this](const topics::CallReportAnswered& answered) {
        unansweredReports_.erase(answered.number);
      });
  auto& rng = kernel_.random("push");
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8; ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  kernel_.hideToken(hexText(bytes));
  issued_.push_back({bytes, std::nullopt});
  token_ = std::move(bytes);
}

PushService::~PushService() {
  auto& topics = kernel_.topics();
  topics.processEnded.unsubscribe(subscriptions_.processEnded);
  topics.callReported.unsubscribe(subscriptions_.callReported);
  topics.callReportAnswered.unsubscribe(subscriptions_.callReportAnswered);
  if (kept_ && kept_->expiry != 0) {
    kernel_.loop().cancel(kept_->expiry);
  }
  appTerminated();
}

std::shared_ptr<platform::PushRegistry> PushService::makeRegistry(
    std::shared_ptr<platform::DispatchQueue> queue) {
  std::string queueName = "other";
  if (!queue) {
    // As on the platform, no queue means the main queue.
    queueName = "none";
    queue = kernel_.mainQueue();
  } else if (queue == kernel_.mainQueue()) {
    queueName = "main";
  }
  kernel_.log(kArea, Direction::toPlatform, event::push::makeRegistry, {{"queue", queueName}});
  // A newer registry takes over from the older one.
  registration_ = std::make_unique<Lifetime>();
  auto registry = std::make_shared<Registry>(*this, std::move(queue));
  registry_ = registry;
  return registry;
}

void PushService::issueToken(std::vector<std::uint8_t> token) {
  // Whatever a page does with it, the timeline shows only its start.
  kernel_.hideToken(hexText(token));
  kernel_.log(kArea, Direction::world, event::push::serviceIssuesNewToken,
              {{"token", shortToken(token)}});
  // A new token replaces the one before: the service no longer takes that one.
  for (auto& issued : issued_) {
    if (!issued.invalidatedAt) {
      issued.invalidatedAt = kernel_.loop().now();
    }
  }
  issued_.push_back({token, std::nullopt});
  token_ = token;
  // A registration not answered yet hands over the newest token when it is.
  if (auto registry = registry_.lock(); registry && registry->isActive()) {
    registry->sendToken(std::move(token));
  }
}

void PushService::invalidateToken() {
  kernel_.log(kArea, Direction::world, event::push::serviceInvalidatesToken);
  for (auto& issued : issued_) {
    if (!issued.invalidatedAt) {
      issued.invalidatedAt = kernel_.loop().now();
    }
  }
  token_.reset();
  if (auto registry = registry_.lock(); registry && registry->isActive()) {
    registry->sendInvalidation();
  }
}

void PushService::deliverVoIPPush(platform::JSONObject payload) {
  kernel_.log(kArea, Direction::world, event::push::voipPushArrives,
              {{"payload", boost::json::serialize(payload)}});
  if (!reachable_) {
    // A scenario's push says nothing of its expiration: the service keeps it.
    keep(std::move(payload), "scenario", std::nullopt);
    return;
  }
  route(std::move(payload));
}

void PushService::deliverProviderPush(platform::JSONObject payload, ProviderDelivery delivery) {
  TraceFields fields{{"id", delivery.id}};
  fields.insert(fields.end(), delivery.fields.begin(), delivery.fields.end());
  fields.push_back({"payload", boost::json::serialize(payload)});
  kernel_.log(kArea, Direction::world, event::push::voipPushArrives, std::move(fields));
  if (reachable_) {
    route(std::move(payload));
    return;
  }
  if (!delivery.keep) {
    kernel_.log(kArea, Direction::world, event::push::voipPushDropped,
                {{"id", delivery.id},
                 {"why",
                  "the phone is off the push service, and the push's expiration lets the "
                  "service try only once"}});
    return;
  }
  keep(std::move(payload), std::move(delivery.id), delivery.keepUntil);
}

// The service keeps one push for the app, the latest, while the phone cannot be reached.
void PushService::keep(platform::JSONObject payload, std::string id,
                       std::optional<TimePoint> until) {
  dropKept("a newer push for the app replaces it");
  TraceFields fields{{"id", id}};
  if (until) {
    fields.push_back({"until", TraceValue::time(*until - kernel_.loop().start())});
  }
  fields.push_back({"why", "the phone is off the push service"});
  kernel_.log(kArea, Direction::world, event::push::voipPushKept, std::move(fields));
  kept_ = Kept{std::move(payload), std::move(id), 0};
  if (until) {
    const auto now = kernel_.loop().now();
    kept_->expiry = kernel_.loop().schedule(*until > now ? *until - now : Duration::zero(), [this] {
      kept_->expiry = 0;
      dropKept("it expired while the phone was off the push service");
    });
  }
}

void PushService::dropKept(std::string_view why) {
  if (!kept_) {
    return;
  }
  if (kept_->expiry != 0) {
    kernel_.loop().cancel(kept_->expiry);
  }
  kernel_.log(kArea, Direction::world, event::push::voipPushDropped,
              {{"id", kept_->id}, {"why", std::string(why)}});
  kept_.reset();
}

void PushService::setReachable(bool reachable) {
  if (reachable == reachable_) {
    return;
  }
  reachable_ = reachable;
  kernel_.log(kArea, Direction::world,
              reachable ? event::push::phoneBackOnService : event::push::phoneLeavesService);
  if (!reachable || !kept_) {
    return;
  }
  auto kept = std::move(*kept_);
  kept_.reset();
  if (kept.expiry != 0) {
    kernel_.loop().cancel(kept.expiry);
  }
  kernel_.log(kArea, Direction::world, event::push::keptVoipPushDelivered, {{"id", kept.id}});
  route(std::move(kept.payload));
}

PushService::Standing PushService::standingOf(const std::vector<std::uint8_t>& token) const {
  for (auto it = issued_.rbegin(); it != issued_.rend(); ++it) {
    if (it->bytes == token) {
      return {true, it->invalidatedAt};
    }
  }
  return {};
}

void PushService::route(platform::JSONObject payload) {
  if (auto registry = registry_.lock(); registry && registry->isActive()) {
    registry->sendPush(std::move(payload));
    return;
  }
  waiting_.push_back(std::move(payload));
  if (Process& app = kernel_.processes().current(); !app.running()) {
    kernel_.processes().launch(app, AppState::background);
  }
}

std::size_t PushService::openCompletions() const {
  std::size_t open = 0;
  for (const auto& delivery : deliveries_) {
    std::lock_guard lock(delivery->mutex);
    if (delivery->judged() && delivery->completions == 0) {
      ++open;
    }
  }
  return open;
}

bool PushService::reportAnswered(std::size_t number) const {
  return number < reportsMade_ && !unansweredReports_.contains(number);
}

TimePoint PushService::answerDue(std::size_t number) const {
  const auto found = unansweredReports_.find(number);
  return found != unansweredReports_.end() ? found->second : kernel_.loop().now();
}

void PushService::appTerminated() {
  registration_.reset();
  reportsMade_ = 0;
  unansweredReports_.clear();
  registry_.reset();
  if (!waiting_.empty()) {
    kernel_.log(kArea, Direction::world, event::push::waitingPushesDropped,
                {{"count", TraceValue::number(waiting_.size())}});
    waiting_.clear();
  }
  for (const auto& delivery : deliveries_) {
    std::lock_guard lock(delivery->mutex);
    if (delivery->deadline != 0) {
      kernel_.loop().cancel(delivery->deadline);
    }
  }
  deliveries_.clear();
}

}  // namespace velto::sim
