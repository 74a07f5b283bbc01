// Calls: the one current call, its report to the system call screen, its ring deadline, its end,
// and the system's answer, end, reset and time-out actions.
#include <algorithm>
#include <cmath>

#include "controller/TalkController.h"

namespace velto::controller {

namespace {

constexpr double kShortestRing = 0.1;
constexpr double kLongestRing = 55.0;
const char* const kCallerName = "Velto Vavo";

// The ring deadline: the time left until the expiry, bounded; not-a-number rings the shortest.
double ringInterval(double remaining) {
  if (std::isnan(remaining)) {
    return kShortestRing;
  }
  return std::max(kShortestRing, std::min(kLongestRing, remaining));
}

}  // namespace

p::CallUpdate TalkController::callerUpdate() {
  p::CallUpdate update;
  update.setRemoteHandle(p::Handle{p::HandleType::generic, kCallerName});
  return update;
}

p::CallUpdate TalkController::currentCallUpdate(bool video) {
  p::CallUpdate update = callerUpdate();
  update.setHasVideo(video);
  update.setSupportsHolding(false);
  update.setSupportsGrouping(false);
  update.setSupportsUngrouping(false);
  update.setSupportsDTMF(false);
  return update;
}

void TalkController::finish(p::CallEndedReason reason) {
  pendingColdAnswer = false;
  if (deadline) {
    deadline->invalidate();
  }
  deadline = nullptr;
  if (pendingAnswer) {
    pendingAnswer->fail();
  }
  pendingAnswer = nullptr;
  if (callID) {
    provider->reportCallWithUUID(*callID, p::System::current().now(), reason);
  }
  callID.reset();
}

void TalkController::report(const p::UUID& id, double expires, bool video,
                            std::function<void()> completion) {
  auto& system = p::System::current();
  const double remaining = expires / 1000.0 - p::timeIntervalSince1970(system.now());

  // Set before the system hears of the call, so an answer or end action for it finds it current
  // even before the system has replied.
  callID = id;
  const std::uint64_t number = ++reportNumber;

  // May run on a thread of the system's choosing: it only calls the caller's completion there and
  // moves everything else to the main queue.
  auto mainQueue = system.mainQueue();
  provider->reportNewIncomingCallWithUUID(
      id, currentCallUpdate(video),
      [id, number, self = weakSelf(), completion = std::move(completion),
       mainQueue](std::optional<p::Error> error) {
        completion();
        mainQueue->async([id, number, self, error] {
          if (!error) {
            return;
          }
          auto controller = self.lock();
          if (!controller || !controller->stillCurrent(id, number)) {
            return;
          }
          controller->command("end", id, nullptr);
          controller->finish(p::CallEndedReason::failed);
        });
      });

  deadline = system.scheduledTimer(ringInterval(remaining), false, [id, number, self = weakSelf()] {
    auto controller = self.lock();
    if (!controller || !controller->stillCurrent(id, number)) {
      return;
    }
    controller->command("end", id, nullptr);
    controller->finish(p::CallEndedReason::unanswered);
  });
}

bool TalkController::stillCurrent(const p::UUID& id, std::uint64_t number) const {
  return callID == id && reportNumber == number;
}

void TalkController::performAnswerCallAction(p::CallProvider&,
                                             std::shared_ptr<p::AnswerCallAction> action) {
  if (!callID || *callID != action->callUUID()) {
    action->fail();
    return;
  }
  auto error = p::System::current().audioSession().setCategory(
      p::AudioSessionCategory::playAndRecord, p::AudioSessionMode::voiceChat,
      p::AudioSessionCategoryOptionAllowBluetooth);
  if (error) {
    action->fail();
    finish(p::CallEndedReason::failed);
    return;
  }
  // An answer already held is let go uncompleted: failing it would make the system end the call
  // the app keeps current. The system times it out, and the time-out ends the call.
  pendingAnswer = std::move(action);
  pendingColdAnswer = true;
  loadViewIfNeeded();
  resumeAnswer();
}

void TalkController::performEndCallAction(p::CallProvider&,
                                          std::shared_ptr<p::EndCallAction> action) {
  if (!callID || *callID != action->callUUID()) {
    action->fail();
    return;
  }
  command("end", action->callUUID(), nullptr);
  finish(p::CallEndedReason::remoteEnded);
  action->fulfill();
}

void TalkController::providerDidReset(p::CallProvider&) {
  resetOrTimeOut();
}

void TalkController::timedOutPerformingAction(p::CallProvider&, std::shared_ptr<p::CallAction>) {
  // The timed-out action is not completed here; if it is the held answer, `finish` fails it.
  resetOrTimeOut();
}

void TalkController::resetOrTimeOut() {
  if (callID) {
    command("end", *callID, nullptr);
  }
  finish(p::CallEndedReason::failed);
}

}  // namespace velto::controller
