// What the call screen's rooms share behind its public face: the app's provider, the actions the
// system hands the app, and the wrapping of tasks for the app. Only the call screen's sources
// include it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calls.h"
#include "sim/calls/CallScreen.h"
#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

inline constexpr std::string_view kCallArea = area::call;

template <class Task>
auto CallScreen::forApp(Task task) const {
  return lifetime_.wrap(kernel_.whileAppLives(std::move(task)));
}

// The app's provider (CallProvider.cpp). Once the screen is gone or the process that made it has
// ended, it is a husk: the system no longer listens to it.
class CallScreen::Provider final : public platform::CallProvider {
 public:
  explicit Provider(CallScreen& screen)
      : screen_(screen),
        screenLife_(screen.lifetime_.flag()),
        appProcess_(screen.kernel_.appProcess()) {}

  void setDelegate(std::weak_ptr<platform::CallProviderDelegate> delegate,
                   std::shared_ptr<platform::DispatchQueue> queue) override;
  void reportNewIncomingCallWithUUID(
      const platform::UUID& uuid, const platform::CallUpdate& update,
      std::function<void(std::optional<platform::Error>)> completion) override;
  void reportCallWithUUID(const platform::UUID& uuid, platform::Date endedAt,
                          platform::CallEndedReason reason) override;

  // The screen, while the system still listens to this provider.
  CallScreen* live() const {
    return screenLife_->alive() && appProcess_->alive() ? &screen_ : nullptr;
  }

  std::shared_ptr<platform::CallProviderDelegate> delegate() const { return delegate_.lock(); }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

 private:
  CallScreen& screen_;
  std::shared_ptr<const SafetyFlag> screenLife_;
  std::shared_ptr<const SafetyFlag> appProcess_;
  std::weak_ptr<platform::CallProviderDelegate> delegate_;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

// What answer and end actions share (CallActions.cpp): the once-only completion and the rule
// checks around it.
class CallScreen::Action {
 public:
  enum class Kind { answer, end };

  Action(CallScreen& screen, Kind kind, std::size_t call);
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  virtual ~Action() = default;

  const platform::UUID& uuid() const { return uuid_; }
  std::string_view kindName() const { return kind_ == Kind::answer ? "answer" : "end"; }
  bool isOpen() const { return !completed_ && !timedOut_ && !voided_; }
  bool isVoid() const { return voided_; }

  TraceFields fields() const {
    return {{"action", std::string(kindName())}, {"uuid", uuid_.lowercaseString()}};
  }

  // The system stops waiting for this action; completing it later does nothing.
  void makeVoid(std::string why);
  // Past the deadline: the system gives up on the action as if it had failed.
  void markTimedOut();
  void setTimeout(RunLoop::TaskId task) { timeout_ = task; }

 protected:
  void complete(bool fulfilled);

 private:
  // Traces a completion the system ignores; true when it was one.
  bool ignored(std::string_view verb);
  void applyOutcome(bool fulfilled);

  CallScreen& screen_;
  std::shared_ptr<const SafetyFlag> screenLife_;
  Kind kind_;
  std::size_t call_;  // index into the screen's calls, which only ever grow
  platform::UUID uuid_;
  bool completed_ = false;
  bool timedOut_ = false;
  bool voided_ = false;
  std::string voidWhy_;
  RunLoop::TaskId timeout_ = 0;
};

template <class Base>
class ConcreteCallAction final : public Base, public CallScreen::Action {
 public:
  using CallScreen::Action::Action;
  platform::UUID callUUID() const override { return uuid(); }
  void fulfill() override { complete(true); }
  void fail() override { complete(false); }
};

using AnswerAction = ConcreteCallAction<platform::AnswerCallAction>;
using EndAction = ConcreteCallAction<platform::EndCallAction>;

}  // namespace velto::sim
