// The answer and end actions the system hands the app: their once-only completion, their time-out
// and the rules around completing them. The system keeps each open action until it is completed
// or times out, so an app that lets go of one only sees it time out.
#include <algorithm>

#include "sim/calls/CallScreenParts.h"

namespace velto::sim {

namespace p = velto::platform;

CallScreen::Action::Action(CallScreen& screen, Kind kind, std::size_t call)
    : screen_(screen),
      screenLife_(screen.lifetime_.flag()),
      kind_(kind),
      call_(call),
      uuid_(screen.calls_[call].uuid) {}

void CallScreen::Action::makeVoid(std::string why) {
  if (!isOpen()) {
    return;
  }
  voided_ = true;
  voidWhy_ = std::move(why);
  screen_.kernel_.loop().cancel(timeout_);
}

void CallScreen::Action::markTimedOut() {
  timedOut_ = true;
  applyOutcome(false);
}

void CallScreen::Action::complete(bool fulfilled) {
  if (!screenLife_->alive()) {
    return;
  }
  const std::string_view verb = fulfilled ? event::call::fulfill : event::call::fail;
  if (ignored(verb)) {
    return;
  }
  auto& kernel = screen_.kernel_;
  completed_ = true;
  kernel.loop().cancel(timeout_);
  applyOutcome(fulfilled);
  auto fields = this->fields();
  fields.push_back({"call", std::string(toString(screen_.calls_[call_].state))});
  kernel.log(kCallArea, Direction::toPlatform, verb, std::move(fields));
}

bool CallScreen::Action::ignored(std::string_view verb) {
  auto& kernel = screen_.kernel_;
  auto fields = this->fields();
  if (voided_) {
    fields.push_back({"ignored", voidWhy_});
  } else if (timedOut_) {
    // The platform ignores it; an app that ends the call after a time-out fails the held action
    // as part of that end, which is harmless.
    fields.push_back({"ignored", "timed out"});
  } else if (completed_) {
    fields.push_back({"ignored", "already completed"});
    kernel.log(kCallArea, Direction::toPlatform, verb, fields);
    fields.pop_back();
    kernel.violation(kCallArea, event::call::actionCompletedTwice, std::move(fields));
    return true;
  } else {
    return false;
  }
  kernel.log(kCallArea, Direction::toPlatform, verb, std::move(fields));
  return true;
}

void CallScreen::Action::applyOutcome(bool fulfilled) {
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

void CallScreen::open(const std::shared_ptr<Action>& action) {
  std::erase_if(openActions_, [](const std::shared_ptr<Action>& held) { return !held->isOpen(); });
  openActions_.push_back(action);
  action->setTimeout(kernel_.loop().schedule(
      settings_.actionTimeout,
      lifetime_.wrap([this, weak = std::weak_ptr<Action>(action)] { timeOut(weak); })));
}

void CallScreen::timeOut(const std::weak_ptr<Action>& weak) {
  auto action = weak.lock();
  if (!action || !action->isOpen()) {
    return;
  }
  action->markTimedOut();
  auto callAction = std::dynamic_pointer_cast<p::CallAction>(action);
  deliver(
      event::call::timedOutPerformingAction, action->fields(),
      [callAction](p::CallProviderDelegate& delegate, p::CallProvider& provider) {
        delegate.timedOutPerformingAction(provider, callAction);
      },
      nullptr);
}

std::size_t CallScreen::endAll(std::string_view why) {
  for (auto& action : openActions_) {
    action->makeVoid(std::string(why));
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

}  // namespace velto::sim
