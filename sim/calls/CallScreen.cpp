// The call screen's state: the calls the system knows, what the user taps on them, the system's
// reset, and the end of the app's process.
#include "sim/calls/CallScreen.h"

#include "sim/calls/CallScreenParts.h"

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

// Subscribes for the screen's whole life. The handler captures `this`, so the destructor has to
// unsubscribe before the object goes. The end of a process that is not the current one leaves
// calls and counts alone.
CallScreen::CallScreen(Kernel& kernel)
    : kernel_(kernel),
      processEnded_(kernel_.topics().processEnded.subscribe(
          [this](const topics::ProcessEnded& ended) {
            if (ended.current) {
              appTerminated();
            }
          },
          topics::ProcessEndOrder::callScreen)) {}

CallScreen::~CallScreen() {
  kernel_.topics().processEnded.unsubscribe(processEnded_);
}

std::shared_ptr<p::CallProvider> CallScreen::makeProvider(
    const p::ProviderConfiguration& configuration) {
  TraceFields fields;
  if (configuration.localizedName) {
    fields.push_back({"name", *configuration.localizedName});
  }
  std::string types;
  for (auto type : configuration.supportedHandleTypes) {
    types += types.empty() ? "" : ",";
    types += text::name(type);
  }
  fields.push_back(
      {"maxCallsPerGroup", TraceValue::number(configuration.maximumCallsPerCallGroup)});
  fields.push_back({"maxGroups", TraceValue::number(configuration.maximumCallGroups)});
  fields.push_back({"handleTypes", types.empty() ? "none" : types});
  fields.push_back({"video", text::yesNo(configuration.supportsVideo)});
  fields.push_back({"recents", text::yesNo(configuration.includesCallsInRecents)});
  kernel_.log(kCallArea, Direction::toPlatform, event::call::makeProvider, std::move(fields));

  configuration_ = configuration;
  auto provider = std::make_shared<Provider>(*this);
  // The screen keeps only a weak reference, so it does not keep the provider alive. A later
  // `makeProvider` replaces both this reference and the stored configuration.
  provider_ = provider;
  return provider;
}

void CallScreen::refuseNextReport(p::IncomingCallError code) {
  kernel_.log(kCallArea, Direction::world, event::call::systemWillRefuseNextCall,
              {{"code", text::numbered(code)}});
  // Good for one report: `admit` clears it and refuses that report before looking at its
  // identifier, adding no call. Set twice before a report, the later code wins.
  refuseNext_ = code;
}

bool CallScreen::userAnswers(std::optional<p::UUID> uuid) {
  auto found = newestUnended([&](const SystemCall& call) {
    return call.state == SystemCallState::ringing && (!uuid || call.uuid == *uuid);
  });
  if (!found) {
    nothingToTap(event::call::userTapsAnswer, uuid, "nothing to answer");
    return false;
  }
  auto& call = calls_[*found];
  kernel_.log(kCallArea, Direction::world, event::call::userTapsAnswer,
              {{"uuid", TraceValue::uuid(call.uuid)}});
  call.state = SystemCallState::connecting;

  auto action = std::make_shared<AnswerAction>(*this, Action::Kind::answer, *found);
  // Opened before delivery, so the action is tracked and its time-out armed by the time the app
  // can complete it.
  open(action);
  // New reports may grow `calls_` and move its elements, so the fallback keeps the index, not the
  // `call` reference. Indices stay good because calls are never removed.
  const std::size_t index = *found;
  deliver(
      event::call::performAnswerCallAction, {{"uuid", TraceValue::uuid(call.uuid)}},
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
  // Any call not ended will do, newest first: with an older active call, a newer ringing one and
  // no identifier given, the ringing one is picked and the tap traced as Decline.
  auto found = newestUnended([&](const SystemCall& call) { return !uuid || call.uuid == *uuid; });
  if (!found) {
    nothingToTap(event::call::userTapsEnd, uuid, "nothing to end");
    return false;
  }
  // A ringing call's screen has no End button: the user's way to hang up is Decline.
  tapEnd(*found, calls_[*found].state == SystemCallState::ringing ? event::call::userTapsDecline
                                                                  : event::call::userTapsEnd);
  return true;
}

bool CallScreen::userDeclines(std::optional<p::UUID> uuid) {
  auto found = newestUnended([&](const SystemCall& call) {
    return call.state == SystemCallState::ringing && (!uuid || call.uuid == *uuid);
  });
  if (!found) {
    nothingToTap(event::call::userTapsDecline, uuid, "nothing to decline");
    return false;
  }
  tapEnd(*found, event::call::userTapsDecline);
  return true;
}

void CallScreen::nothingToTap(std::string_view button, const std::optional<p::UUID>& uuid,
                              std::string_view result) {
  TraceFields fields;
  if (uuid) {
    fields.push_back({"uuid", TraceValue::uuid(*uuid)});
  }
  fields.push_back({"result", std::string(result)});
  kernel_.log(kCallArea, Direction::world, button, std::move(fields));
}

// The tap itself leaves the call's state as it was; here only the fallback, for an action nobody
// could be told of, ends the call directly.
void CallScreen::tapEnd(std::size_t index, std::string_view button) {
  const auto& call = calls_[index];
  kernel_.log(kCallArea, Direction::world, button, {{"uuid", TraceValue::uuid(call.uuid)}});

  auto action = std::make_shared<EndAction>(*this, Action::Kind::end, index);
  open(action);
  deliver(
      event::call::performEndCallAction, {{"uuid", TraceValue::uuid(call.uuid)}},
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
  // Calls end and open actions are voided before the app is told, so completing an old action from
  // inside `providerDidReset` does nothing. With the calls already ended, no fallback is needed.
  // The report counts stay, as the process lives on.
  const std::size_t ended = endAll("the provider was reset");
  kernel_.log(kCallArea, Direction::world, event::call::systemResetsProvider,
              {{"ended", TraceValue::number(ended)}});
  deliver(
      event::call::providerDidReset, {},
      [](p::CallProviderDelegate& delegate, p::CallProvider& provider) {
        delegate.providerDidReset(provider);
      },
      nullptr);
}

// Returns a copy of the newest call with this identifier, which later changes do not touch. An
// identifier may return once its call has ended: first at index 0 and reported again at index 3,
// it gives the call at 3.
std::optional<SystemCall> CallScreen::call(const p::UUID& uuid) const {
  auto found = newestByUUID_.find(uuid);
  if (found == newestByUUID_.end()) {
    return std::nullopt;
  }
  return calls_[found->second];
}

std::optional<p::ProviderConfiguration> CallScreen::configuration() const {
  return configuration_;
}

void CallScreen::appTerminated() {
  const std::size_t ended = endAll("the app process ended");
  if (ended > 0) {
    kernel_.log(kCallArea, Direction::world, event::call::systemEndsCallsOfEndedApp,
                {{"calls", TraceValue::number(ended)}});
  }
  provider_.reset();
  reportCount_ = 0;
  answeredReportCount_ = 0;
  // Answers still pending are dropped with their process, so `answerReport` will not erase their
  // numbers. The set is emptied together with the counts because the next process numbers its
  // reports from 0 again.
  unansweredReports_.clear();
}

// Only marks the call: its index stays in `unended_` until `newestUnended` passes it and removes
// it. Ending a call twice changes nothing.
void CallScreen::endCall(std::size_t index) {
  calls_[index].state = SystemCallState::ended;
}

void CallScreen::setActionTimeout(Duration timeout) {
  settings_.actionTimeout = timeout;
  kernel_.log(kCallArea, Direction::world, event::call::systemTimesOutActionsAfter,
              {{"after", TraceValue::duration(timeout)}});
}

void CallScreen::setReportLatency(Duration latency) {
  // `report` reads the latency when a report is made, so those on their way keep the old one. At
  // 300 ms, a report made at 0 is due at 300; after a cut to 100 ms, one made at 50 is due at 150
  // and is answered first.
  settings_.reportLatency = latency;
  kernel_.log(kCallArea, Direction::world, event::call::systemAnswersReportsAfter,
              {{"after", TraceValue::duration(latency)}});
}

}  // namespace velto::sim
