#include "sim/calls/CallScreen.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace p = velto::platform;

std::string_view toString(SystemCallState state) {
  switch (state) {
    case SystemCallState::ringing:
      return "ringing";
    case SystemCallState::connecting:
      return "connecting";
    case SystemCallState::active:
      return "active";
    case SystemCallState::ended:
      return "ended";
  }
  return "?";
}

namespace {

constexpr std::string_view kArea = area::call;

// The call most recently reported that matches, if any.
template <class Matches>
std::optional<std::size_t> newest(const std::vector<SystemCall>& calls, Matches matches) {
  for (std::size_t i = calls.size(); i-- > 0;) {
    if (matches(calls[i])) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> newestLive(const std::vector<SystemCall>& calls, const p::UUID& uuid) {
  return newest(calls, [&](const SystemCall& call) {
    return call.uuid == uuid && call.state != SystemCallState::ended;
  });
}

}  // namespace

// The app's provider. Once the screen is gone or the process that made it has ended, it is a
// husk: the system no longer listens to it.
class CallScreen::Provider final : public p::CallProvider {
 public:
  explicit Provider(CallScreen& screen)
      : screen_(screen), life_(screen.life_), process_(screen.process_) {}

  void setDelegate(std::weak_ptr<p::CallProviderDelegate> delegate,
                   std::shared_ptr<p::DispatchQueue> queue) override {
    CallScreen* screen = live();
    if (screen == nullptr) {
      return;
    }
    auto& device = screen->device_;
    // As on the platform, no queue means the main queue.
    if (!queue) {
      queue = device.mainQueue();
    }
    device.log(kArea, Direction::toPlatform, "setDelegate",
               {{"delegate", delegate.expired() ? "none" : "set"},
                {"queue", queue == device.mainQueue() ? "main" : "other"}});
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
  }

  void reportNewIncomingCallWithUUID(
      const p::UUID& uuid, const p::CallUpdate& update,
      std::function<void(std::optional<p::Error>)> completion) override {
    CallScreen* screen = live();
    if (screen == nullptr) {
      return;
    }
    auto& device = screen->device_;
    // The call service may be called from any thread; its own work still runs on the main one.
    const bool onMain = device.loop().isMainThread();

    std::vector<TraceField> fields{{"uuid", uuid.lowercaseString()}};
    if (update.remoteHandle) {
      fields.push_back({"handleType", std::string(text::name(update.remoteHandle->type))});
      fields.push_back({"handle", update.remoteHandle->value});
    } else {
      fields.push_back({"handle", "unset"});
    }
    fields.push_back({"video", text::yesNo(update.hasVideo)});
    fields.push_back({"holding", text::yesNo(update.supportsHolding)});
    fields.push_back({"grouping", text::yesNo(update.supportsGrouping)});
    fields.push_back({"ungrouping", text::yesNo(update.supportsUngrouping)});
    fields.push_back({"dtmf", text::yesNo(update.supportsDTMF)});
    device.log(kArea, Direction::toPlatform, "reportNewIncomingCall", std::move(fields));
    ++screen->reportCount_;

    // The outcome is settled now; only its delivery waits.
    std::optional<p::Error> error;
    auto refuse = [&](p::IncomingCallError code) {
      error = p::Error{std::string(p::IncomingCallErrorDomain), static_cast<long>(code),
                       std::string(text::description(code))};
    };
    if (screen->refuseNext_) {
      refuse(*screen->refuseNext_);
      screen->refuseNext_.reset();
    } else if (newestLive(screen->calls_, uuid)) {
      refuse(p::IncomingCallError::callUUIDAlreadyExists);
    } else {
      screen->calls_.push_back(SystemCall{uuid, update, SystemCallState::ringing, std::nullopt});
    }

    auto answer = [screen, life = std::weak_ptr<int>(life_), process = process_, uuid, error,
                   completion = std::move(completion)] {
      if (life.expired() || screen->process_ != process) {
        return;  // the process that asked is gone, and its completion with it
      }
      const bool systemThread = screen->settings_.completionsOnSystemThread;
      std::vector<TraceField> result{{"uuid", uuid.lowercaseString()}};
      if (error) {
        result.push_back({"result", "error"});
        result.push_back({"domain", error->domain});
        result.push_back({"code", text::numbered(static_cast<p::IncomingCallError>(error->code))});
      } else {
        result.push_back({"result", "ok"});
      }
      result.push_back({"thread", systemThread ? "system" : "main"});
      screen->device_.log(kArea, Direction::toApp, "reportNewIncomingCall completion",
                          std::move(result));
      // Counted before the app hears of it: a push completion called from inside this
      // completion comes after the system's answer.
      ++screen->answeredReportCount_;
      if (systemThread) {
        // Joined at once: the app really runs off the main thread, yet the run stays
        // deterministic.
        std::thread system([&] { completion(error); });
        system.join();
      } else {
        completion(error);
      }
    };
    auto& loop = device.loop();
    if (onMain) {
      loop.schedule(screen->settings_.reportLatency, std::move(answer));
    } else {
      // The system's own timers run on the main thread.
      loop.post([&loop, latency = screen->settings_.reportLatency, answer = std::move(answer)] {
        loop.schedule(latency, answer);
      });
    }
  }

  void reportCallWithUUID(const p::UUID& uuid, p::Date endedAt,
                          p::CallEndedReason reason) override {
    CallScreen* screen = live();
    if (screen == nullptr) {
      return;
    }
    auto& device = screen->device_;
    std::vector<TraceField> fields{{"uuid", uuid.lowercaseString()},
                                   {"reason", text::numbered(reason)},
                                   {"endedAt", text::time(endedAt - device.loop().start())}};
    auto found = newest(screen->calls_, [&](const SystemCall& call) { return call.uuid == uuid; });
    if (!found) {
      fields.push_back({"ignored", "unknown call"});
    } else if (auto& call = screen->calls_[*found]; call.state == SystemCallState::ended) {
      // The system may have ended it first (a failed answer, a time-out); the app's own end
      // report still says why.
      if (!call.endedReason) {
        call.endedReason = reason;
      }
      fields.push_back({"ignored", "already ended"});
    } else {
      call.state = SystemCallState::ended;
      call.endedReason = reason;
    }
    device.log(kArea, Direction::toPlatform, "reportCallWithUUID", std::move(fields));
  }

  CallScreen* live() const {
    if (life_.expired() || screen_.process_ != process_) {
      return nullptr;
    }
    return &screen_;
  }

  std::shared_ptr<p::CallProviderDelegate> delegate() const { return delegate_.lock(); }
  const std::shared_ptr<p::DispatchQueue>& queue() const { return queue_; }

 private:
  CallScreen& screen_;
  std::weak_ptr<int> life_;
  std::uint64_t process_;
  std::weak_ptr<p::CallProviderDelegate> delegate_;
  std::shared_ptr<p::DispatchQueue> queue_;
};

// What answer and end actions share: the once-only completion and the rule checks around it.
class CallScreen::Action {
 public:
  enum class Kind { answer, end };

  Action(CallScreen& screen, Kind kind, std::size_t call)
      : screen_(screen),
        life_(screen.life_),
        kind_(kind),
        call_(call),
        uuid_(screen.calls_[call].uuid) {}
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  virtual ~Action() {
    if (life_.expired() || completed_ || timedOut_ || voided_) {
      return;
    }
    // The app's objects die before the system hears that its process ended, so whether this was
    // a drop or part of the process's end is only known once the current task is over.
    auto check = [screen = &screen_, life = life_, process = screen_.process_, fields = fields()] {
      if (life.expired() || screen->process_ != process || !screen->device_.appRunning()) {
        return;
      }
      screen->device_.violation(kArea, "action dropped without fulfil or fail", fields);
    };
    screen_.device_.loop().post(std::move(check));
  }

  const p::UUID& uuid() const { return uuid_; }
  std::string_view kindName() const { return kind_ == Kind::answer ? "answer" : "end"; }
  bool isOpen() const { return !completed_ && !timedOut_ && !voided_; }
  bool isVoid() const { return voided_; }

  std::vector<TraceField> fields() const {
    return {{"action", std::string(kindName())}, {"uuid", uuid_.lowercaseString()}};
  }

  // The system stops waiting for this action; completing it later does nothing.
  void makeVoid(std::string why) {
    if (!isOpen()) {
      return;
    }
    voided_ = true;
    voidWhy_ = std::move(why);
    screen_.device_.loop().cancel(timeout_);
  }

  // Past the deadline: the system gives up on the action as if it had failed.
  void markTimedOut() {
    timedOut_ = true;
    applyOutcome(false);
  }

  void setTimeout(RunLoop::TaskId task) { timeout_ = task; }

 protected:
  void complete(bool fulfilled) {
    if (life_.expired()) {
      return;
    }
    auto& device = screen_.device_;
    const std::string_view verb = fulfilled ? "fulfill" : "fail";
    auto fields = this->fields();
    if (voided_) {
      fields.push_back({"ignored", voidWhy_});
      device.log(kArea, Direction::toPlatform, std::string(verb), std::move(fields));
      return;
    }
    if (timedOut_) {
      // The platform ignores it; an app that ends the call after a time-out fails the held
      // action as part of that end, which is harmless.
      fields.push_back({"ignored", "timed out"});
      device.log(kArea, Direction::toPlatform, std::string(verb), std::move(fields));
      return;
    }
    if (completed_) {
      fields.push_back({"ignored", "already completed"});
      device.log(kArea, Direction::toPlatform, std::string(verb), fields);
      fields.pop_back();
      device.violation(kArea, "action completed twice", std::move(fields));
      return;
    }
    completed_ = true;
    device.loop().cancel(timeout_);
    applyOutcome(fulfilled);
    fields.push_back({"call", std::string(toString(screen_.calls_[call_].state))});
    device.log(kArea, Direction::toPlatform, std::string(verb), std::move(fields));
  }

 private:
  void applyOutcome(bool fulfilled) {
    auto& call = screen_.calls_[call_];
    if (call.state == SystemCallState::ended) {
      return;
    }
    if (kind_ == Kind::answer) {
      // A failed answer leaves the system with a call it cannot connect: it ends it.
      call.state = fulfilled ? SystemCallState::active : SystemCallState::ended;
    } else if (fulfilled) {
      call.state = SystemCallState::ended;
    }
  }

  CallScreen& screen_;
  std::weak_ptr<int> life_;
  Kind kind_;
  std::size_t call_;  // index into the screen's calls, which only ever grow
  p::UUID uuid_;
  bool completed_ = false;
  bool timedOut_ = false;
  bool voided_ = false;
  std::string voidWhy_;
  RunLoop::TaskId timeout_ = 0;
};

namespace {

template <class Base>
class ConcreteAction final : public Base, public CallScreen::Action {
 public:
  using CallScreen::Action::Action;
  p::UUID callUUID() const override { return uuid(); }
  void fulfill() override { complete(true); }
  void fail() override { complete(false); }
};

using AnswerAction = ConcreteAction<p::AnswerCallAction>;
using EndAction = ConcreteAction<p::EndCallAction>;

}  // namespace

CallScreen::CallScreen(Device& device) : device_(device) {}

CallScreen::~CallScreen() = default;

std::shared_ptr<p::CallProvider> CallScreen::makeProvider(
    const p::ProviderConfiguration& configuration) {
  std::vector<TraceField> fields;
  if (configuration.localizedName) {
    fields.push_back({"name", *configuration.localizedName});
  }
  std::string types;
  for (auto type : configuration.supportedHandleTypes) {
    types += types.empty() ? "" : ",";
    types += text::name(type);
  }
  fields.push_back({"maxCallsPerGroup", std::to_string(configuration.maximumCallsPerCallGroup)});
  fields.push_back({"maxGroups", std::to_string(configuration.maximumCallGroups)});
  fields.push_back({"handleTypes", types.empty() ? "none" : types});
  fields.push_back({"video", text::yesNo(configuration.supportsVideo)});
  fields.push_back({"recents", text::yesNo(configuration.includesCallsInRecents)});
  device_.log(kArea, Direction::toPlatform, "makeProvider", std::move(fields));

  configuration_ = configuration;
  auto provider = std::make_shared<Provider>(*this);
  provider_ = provider;
  return provider;
}

void CallScreen::refuseNextReport(p::IncomingCallError code) {
  device_.log(kArea, Direction::world, "system will refuse the next call",
              {{"code", text::numbered(code)}});
  refuseNext_ = code;
}

bool CallScreen::userAnswers(std::optional<p::UUID> uuid) {
  auto found = newest(calls_, [&](const SystemCall& call) {
    return call.state == SystemCallState::ringing && (!uuid || call.uuid == *uuid);
  });
  if (!found) {
    nothingToTap("user taps Answer", uuid, "nothing to answer");
    return false;
  }
  auto& call = calls_[*found];
  device_.log(kArea, Direction::world, "user taps Answer", {{"uuid", call.uuid.lowercaseString()}});
  call.state = SystemCallState::connecting;

  auto action = std::make_shared<AnswerAction>(*this, Action::Kind::answer, *found);
  open(action);
  const std::size_t index = *found;
  deliver(
      "performAnswerCallAction", {{"uuid", call.uuid.lowercaseString()}},
      [action](p::CallProviderDelegate& delegate, p::CallProvider& provider) {
        delegate.performAnswerCallAction(provider, action);
      },
      // Nobody can connect the call: the system gives up on it.
      [this, action, index] {
        action->makeVoid("nobody was told");
        endCall(index);
      },
      action);
  return true;
}

bool CallScreen::userEnds(std::optional<p::UUID> uuid) {
  auto found = newest(calls_, [&](const SystemCall& call) {
    return call.state != SystemCallState::ended && (!uuid || call.uuid == *uuid);
  });
  if (!found) {
    nothingToTap("user taps End", uuid, "nothing to end");
    return false;
  }
  // A ringing call's screen has no End button: the user's way to hang up is Decline.
  tapEnd(*found,
         calls_[*found].state == SystemCallState::ringing ? "user taps Decline" : "user taps End");
  return true;
}

bool CallScreen::userDeclines(std::optional<p::UUID> uuid) {
  auto found = newest(calls_, [&](const SystemCall& call) {
    return call.state == SystemCallState::ringing && (!uuid || call.uuid == *uuid);
  });
  if (!found) {
    nothingToTap("user taps Decline", uuid, "nothing to decline");
    return false;
  }
  tapEnd(*found, "user taps Decline");
  return true;
}

void CallScreen::nothingToTap(std::string_view button, const std::optional<p::UUID>& uuid,
                              std::string_view result) {
  std::vector<TraceField> fields;
  if (uuid) {
    fields.push_back({"uuid", uuid->lowercaseString()});
  }
  fields.push_back({"result", std::string(result)});
  device_.log(kArea, Direction::world, std::string(button), std::move(fields));
}

void CallScreen::tapEnd(std::size_t index, std::string_view button) {
  const auto& call = calls_[index];
  device_.log(kArea, Direction::world, std::string(button),
              {{"uuid", call.uuid.lowercaseString()}});

  auto action = std::make_shared<EndAction>(*this, Action::Kind::end, index);
  open(action);
  deliver(
      "performEndCallAction", {{"uuid", call.uuid.lowercaseString()}},
      [action](p::CallProviderDelegate& delegate, p::CallProvider& provider) {
        delegate.performEndCallAction(provider, action);
      },
      // The user's hang-up stands even with nobody to tell.
      [this, action, index] {
        action->makeVoid("nobody was told");
        endCall(index);
      },
      action);
}

void CallScreen::reset() {
  const std::size_t ended = endAll("the provider was reset");
  device_.log(kArea, Direction::world, "system resets the call provider",
              {{"ended", std::to_string(ended)}});
  deliver(
      "providerDidReset", {},
      [](p::CallProviderDelegate& delegate, p::CallProvider& provider) {
        delegate.providerDidReset(provider);
      },
      nullptr);
}

std::optional<SystemCall> CallScreen::call(const p::UUID& uuid) const {
  auto found = newest(calls_, [&](const SystemCall& call) { return call.uuid == uuid; });
  if (!found) {
    return std::nullopt;
  }
  return calls_[*found];
}

std::optional<p::ProviderConfiguration> CallScreen::configuration() const {
  return configuration_;
}

void CallScreen::appTerminated() {
  // Everything the old process made is recognised by its number from here on.
  ++process_;
  const std::size_t ended = endAll("the app process ended");
  if (ended > 0) {
    device_.log(kArea, Direction::world, "system ends the calls of the ended app",
                {{"calls", std::to_string(ended)}});
  }
  provider_.reset();
  reportCount_ = 0;
  answeredReportCount_ = 0;
}

void CallScreen::deliver(std::string name, std::vector<TraceField> fields, Callback callback,
                         std::function<void()> undelivered, std::shared_ptr<Action> about) {
  auto provider = provider_.lock();
  if (!provider || !provider->live() || !provider->queue() || !provider->delegate()) {
    nobodyToTell(name, std::move(fields));
    if (undelivered) {
      undelivered();
    }
    return;
  }
  provider->queue()->async([this, life = std::weak_ptr<int>(life_), process = process_,
                            weakProvider = std::weak_ptr<Provider>(provider),
                            name = std::move(name), fields = std::move(fields),
                            callback = std::move(callback), undelivered = std::move(undelivered),
                            about = std::move(about)]() mutable {
    if (life.expired() || process_ != process) {
      return;  // the app process ended; what it was owed went with it
    }
    if (about && about->isVoid()) {
      return;  // a reset overtook the action on its way: the system no longer asks for it
    }
    auto target = weakProvider.lock();
    auto delegate = target ? target->delegate() : nullptr;
    if (!delegate) {
      nobodyToTell(name, std::move(fields));
      if (undelivered) {
        undelivered();
      }
      return;
    }
    device_.log(kArea, Direction::toApp, std::move(name), std::move(fields));
    callback(*delegate, *target);
  });
}

void CallScreen::nobodyToTell(const std::string& name, std::vector<TraceField> fields) {
  fields.insert(fields.begin(), TraceField{"callback", name});
  device_.log(kArea, Direction::world, "system has nobody to tell", std::move(fields));
}

void CallScreen::open(const std::shared_ptr<Action>& action) {
  std::erase_if(openActions_, [](const std::weak_ptr<Action>& weak) {
    auto held = weak.lock();
    return !held || !held->isOpen();
  });
  openActions_.push_back(action);
  action->setTimeout(device_.loop().schedule(
      settings_.actionTimeout,
      [this, life = std::weak_ptr<int>(life_), weak = std::weak_ptr<Action>(action)] {
        if (!life.expired()) {
          timeOut(weak);
        }
      }));
}

void CallScreen::timeOut(const std::weak_ptr<Action>& weak) {
  auto action = weak.lock();
  if (!action || !action->isOpen()) {
    return;
  }
  action->markTimedOut();
  auto callAction = std::dynamic_pointer_cast<p::CallAction>(action);
  deliver(
      "timedOutPerformingAction", action->fields(),
      [callAction](p::CallProviderDelegate& delegate, p::CallProvider& provider) {
        delegate.timedOutPerformingAction(provider, callAction);
      },
      nullptr);
}

void CallScreen::endCall(std::size_t index) {
  calls_[index].state = SystemCallState::ended;
}

std::size_t CallScreen::endAll(std::string_view why) {
  for (auto& weak : openActions_) {
    if (auto action = weak.lock()) {
      action->makeVoid(std::string(why));
    }
  }
  openActions_.clear();
  std::size_t ended = 0;
  for (auto& call : calls_) {
    if (call.state != SystemCallState::ended) {
      call.state = SystemCallState::ended;
      ++ended;
    }
  }
  return ended;
}

void CallScreen::setActionTimeout(Duration timeout) {
  settings_.actionTimeout = timeout;
  device_.log(kArea, Direction::world, "system times out actions after",
              {{"after", text::duration(timeout)}});
}

void CallScreen::setReportLatency(Duration latency) {
  settings_.reportLatency = latency;
  device_.log(kArea, Direction::world, "system answers new-call reports after",
              {{"after", text::duration(latency)}});
}

}  // namespace velto::sim
