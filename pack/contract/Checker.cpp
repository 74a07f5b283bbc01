#include "pack/contract/Checker.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "pack/contract/BridgeRules.h"
#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim::contract {

Checker::Checker(Kernel& kernel, std::string serviceHost)
    : kernel_(kernel), defaultServiceHost_(std::move(serviceHost)) {
  kernel_.topics().messageDelivered.subscribe(
      [this](const topics::MessageDelivered& event) { messageDelivered(event.message); });
  kernel_.topics().pushDelivered.subscribe(
      [this](const topics::PushDelivered& event) { pushDelivered(event.payload); });
  kernel_.topics().scriptAnswered.subscribe(
      [this](const topics::ScriptAnswered& event) { scriptAnswered(event.missingGlobals); });
}

namespace {

std::string_view field(const TraceEvent& event, std::string_view key) {
  for (const auto& f : event.fields) {
    if (f.key == key) {
      return f.value;
    }
  }
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Whether `text` is `lowered` (held in lower case) in any letter case; nothing copied.
bool sameIgnoringCase(std::string_view text, std::string_view lowered) {
  // The call service writes identifiers in lower case: most are equal as they stand.
  if (text == lowered) {
    return true;
  }
  return text.size() == lowered.size() &&
         std::equal(text.begin(), text.end(), lowered.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
         });
}

// "app.velto.example" from "https://app.velto.example/app".
std::string hostOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {};
  }
  const auto rest = url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/?#")));
}

}  // namespace

void Checker::messageDelivered(const platform::ScriptMessage& message) {
  if (!enabled_) {
    return;
  }
  follow();
  const World world{serviceHost_.value_or(defaultServiceHost_),
                    platform::timeIntervalSince1970(kernel_.loop().now()) * 1000.0, currentCall_};
  if (auto finding = checkMessage(message, world)) {
    TraceFields fields;
    if (*finding == kTypeNotKnown) {
      fields.push_back({"type", unknownType(message), true});
    }
    write(std::move(*finding), std::move(fields));
  } else if (isRegister(message, world)) {
    registered_ = true;
  }
}

void Checker::pushDelivered(const platform::JSONObject& payload) {
  if (!enabled_) {
    return;
  }
  follow();
  const World world{serviceHost_.value_or(defaultServiceHost_),
                    platform::timeIntervalSince1970(kernel_.loop().now()) * 1000.0, currentCall_};
  for (auto& finding : checkPush(payload, world)) {
    write(std::move(finding));
  }
}

void Checker::scriptAnswered(const std::vector<std::string>& missingGlobals) {
  if (!enabled_) {
    return;
  }
  follow();
  for (const auto& name : missingGlobals) {
    if (auto finding = missingFunction(name)) {
      write(std::move(*finding));
    }
  }
}

void Checker::follow() {
  const auto& events = kernel_.trace().events();
  if (events.size() < seen_) {
    seen_ = 0;  // the trace was cleared
  }
  // Lines forgotten unread cannot be read: whoever forgets calls this first.
  seen_ = std::max(seen_, events.first());
  for (; seen_ < events.size(); ++seen_) {
    read(events[seen_]);
  }
}

// What each timeline line tells of the app's state, as the contract describes it: the home
// address names the service host; the app's first report of a call while none is current makes
// it current, and its end report, its end of the call on the call screen or a reset of the call
// service ends it; an answer on the call screen waits for the page; a navigation or the end of
// the web content process signs the page out; the process ending forgets everything.
void Checker::read(const TraceEvent& event) {
  const bool byApp = event.direction == Direction::toPlatform;
  const bool toApp = event.direction == Direction::toApp;
  if (event.area == area::web) {
    if (byApp && event.event == event::web::loadRequest && !serviceHost_) {
      serviceHost_ = hostOf(field(event, "url"));
    } else if (toApp && (event.event == event::web::didStartProvisionalNavigation ||
                         event.event == event::web::webViewWebContentProcessDidTerminate)) {
      registered_ = false;
    }
  } else if (event.area == area::call) {
    // Only call lines name a call: the fields are read here, not for every line.
    const auto uuid = field(event, "uuid");
    const bool current = currentCall_ && sameIgnoringCase(uuid, *currentCall_);
    const auto action = field(event, "action");
    if (byApp && event.event == event::call::reportNewIncomingCall && !currentCall_) {
      currentCall_ = lower(uuid);
    } else if ((byApp && event.event == event::call::reportCallWithUUID && current) ||
               (byApp && action == "end" && current) ||
               (toApp && event.event == event::call::providerDidReset)) {
      currentCall_.reset();
      answerHeld_ = false;
    } else if (toApp && event.event == event::call::performAnswerCallAction && current) {
      answerHeld_ = true;
    } else if (action == "answer" &&
               (byApp || event.event == event::call::timedOutPerformingAction)) {
      answerHeld_ = false;
    }
  } else if (event.area == area::system && (event.event == event::system::appTerminated ||
                                            event.event == event::system::launchApp ||
                                            event.event == event::system::launchAppInBackground)) {
    currentCall_.reset();
    registered_ = false;
    answerHeld_ = false;
  }
}

void Checker::write(std::string finding, TraceFields fields) {
  if (answerHeld_ && !registered_) {
    fields.push_back({"waiting", "answer held until the page registers"});
  }
  kernel_.log(area::contract, Direction::world, finding, std::move(fields));
}

}  // namespace velto::sim::contract
