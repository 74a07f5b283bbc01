/*
 * Judges a run from outside the app by two routes that share `found_`. The listener set by
 * `attach` looks at each script as it is traced, because the page that script reaches must be
 * looked up then. Everything else waits for `afterStep`, which reads the new trace lines in order,
 * updates a model of one app process (current call, open pushes and actions, what the page knows)
 * and then compares that model with the call screen. `attach` has to come before the lines to be
 * judged, `afterStep` after each step, and `atEnd` once the run has settled.
 */
#include "explore/Checker.h"

#include <fmt/format.h>

#include "platform/foundation.h"
#include "sim/calls/CallScreen.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/Trace.h"
#include "sim/trace/TraceText.h"
#include "sim/web/WebEngine.h"

namespace velto::explore {

using sim::Direction;
using sim::TraceEvent;
namespace area = sim::area;
namespace event = sim::event;

namespace {

// These texts also identify a breach: `shrink` in Explorer.cpp compares them to tell whether a
// shorter run still fails in the same way. Anything that varies between runs, such as an id,
// belongs in the detail.
const char* const kRuleBroken = "no platform rule broken";
const char* const kPushOnce = "every push completed exactly once";
const char* const kActionOnce = "every action completed exactly once";
const char* const kAgreement = "the app's current call agrees with the call screen";
const char* const kToldEnd = "the page told \"end\" for a call it knew when the app ended it";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Callbacks after which the app may end a call without telling the page: the page ended it
// itself, answered the wake action with something else than true, or is gone, or the audio
// session failed at the answer (the page is not told then, by design).
bool pageNeedNotBeTold(const std::string& entry) {
  return entry == event::web::didReceiveScriptMessage || entry == event::web::scriptResult ||
         entry == event::web::webViewWebContentProcessDidTerminate ||
         entry == event::call::performAnswerCallAction;
}

}  // namespace

// The first field with the key wins. A missing field and an empty one look alike, which
// `callEvent` relies on when it takes an empty "ignored" to mean that the completion counted.
std::string field(const TraceEvent& event, std::string_view key) {
  for (const auto& f : event.fields) {
    if (f.key == key) {
      return f.value.str();
    }
  }
  return {};
}

Checker::Checker(platform::AppProfile app) : app_(std::move(app)) {}

// The listener keeps `this` and a reference to the device, so the checker must stay at its address
// for as long as the device can trace. The lookup cannot wait for `afterStep`, since a later event
// of the same step may have put another document in the web view.
void Checker::attach(sim::Device& device) {
  device.trace().setListener([this, &device](const TraceEvent& event) {
    if (event.area == area::web && event.direction == Direction::toPlatform &&
        (event.event == event::web::callAsyncJavaScript ||
         event.event == event::web::evaluateJavaScript)) {
      onScript(device, event);
    }
  });
}

void Checker::find(std::string invariant, std::string detail) {
  found_.push_back(Finding{std::move(invariant), std::move(detail)});
}

// The page a script reaches is the document committed in the app's web view as the app runs it.
void Checker::onScript(sim::Device& device, const TraceEvent& event) {
  // The two calls trace their script under different keys.
  const auto script =
      field(event, event.event == event::web::evaluateJavaScript ? "source" : "body");
  std::string_view invariant;
  if (contains(script, "veltoTalkRegisterDevice")) {
    invariant = "the push token only to a page on the service host";
  } else if (contains(script, "veltoTalkWakeAction")) {
    invariant = "no wake action to a page off the service host";
  } else {
    // The unregister call carries no data: it may reach whatever page is shown.
    return;
  }
  const auto shown = device.webEngine().currentDocumentURL();
  if (!shown) {
    return;  // no document: the script reaches no page
  }
  // A URL that does not parse counts as a foreign page, and so does plain http on the service
  // host.
  const auto url = platform::URL::fromString(*shown);
  if (url && url->scheme() == "https" && url->host() == app_.serviceHost) {
    return;
  }
  find(std::string(invariant), fmt::format("{}  (the page shown is {})", event.line(), *shown));
}

// `seen_` only moves forward, so each line changes the model once. `found_` is never emptied:
// after a breach, later calls give the same first finding. A breach the listener saw during the
// step precedes those read here, and the call screen is compared only when there is neither.
std::optional<Finding> Checker::afterStep(sim::Device& device) {
  const auto& events = device.trace().events();
  for (; seen_ < events.size(); ++seen_) {
    read(events[seen_]);
  }
  if (!found_.empty()) {
    return found_.front();
  }
  return agreement(device);
}

std::optional<Finding> Checker::atEnd(sim::Device& device) {
  if (auto finding = afterStep(device)) {
    return finding;
  }
  if (openPushes_ > 0) {
    return Finding{kPushOnce, fmt::format("{} push(es) never completed", openPushes_)};
  }
  // Completed actions stay in the map with a count of zero, so being present does not mean being
  // open.
  for (const auto& [action, open] : openActions_) {
    if (open > 0) {
      return Finding{kActionOnce, fmt::format("the {} action for {} was never completed nor "
                                              "timed out",
                                              action.first, action.second)};
    }
  }
  return std::nullopt;
}

// Forgets what belonged to the process, so a push left open by a dead process is not held against
// the next one. `seen_` and `found_` belong to the whole run and stay.
void Checker::processEnds() {
  current_.reset();
  openPushes_ = 0;
  openActions_.clear();
  known_.clear();
  servicePageShown_ = false;
  toldEnd_.clear();
  lastEntry_.clear();
}

void Checker::read(const TraceEvent& event) {
  if (event.direction == Direction::violation) {
    find(kRuleBroken, event.line());
    return;
  }
  // This comes before the event is handled, as the handlers below ask which callback the app is
  // in. Clearing `toldEnd_` means that an "end" told during one callback does not excuse a call
  // ended in a later one.
  if (event.direction == Direction::toApp) {
    lastEntry_ = event.event;
    toldEnd_.clear();
  }
  if (event.area == area::system &&
      (event.event == event::system::launchApp || event.event == event::system::appTerminated ||
       event.event == event::system::launchAppInBackground)) {
    processEnds();
  } else if (event.area == area::push && event.event == event::push::didReceiveIncomingPush) {
    ++openPushes_;
  } else if (event.area == area::push && event.event == event::push::completion) {
    // The count is unsigned, so lowering it from zero would wrap to a huge number of open pushes.
    if (openPushes_ == 0) {
      find(kPushOnce, "a push completion with no push open: " + event.line());
    } else {
      --openPushes_;
    }
  } else if (event.area == area::call) {
    callEvent(event);
  } else if (event.area == area::web) {
    webEvent(event);
  }
}

// Actions are counted by kind and uuid. An answer action for call X raises {"answer", X} to 1, a
// fulfill or fail whose "action" is "answer" lowers it to 0, and a second one is a finding. The
// kinds written here must therefore match the text of the trace's "action" field.
void Checker::callEvent(const TraceEvent& event) {
  const auto& name = event.event;
  const auto uuid = field(event, "uuid");
  if (name == event::call::performAnswerCallAction || name == event::call::performEndCallAction) {
    ++openActions_[{name == event::call::performAnswerCallAction ? "answer" : "end", uuid}];
  } else if ((name == event::call::fulfill || name == event::call::fail) &&
             field(event, "ignored").empty()) {
    auto& open = openActions_[{field(event, "action"), uuid}];
    if (open == 0) {
      find(kActionOnce, "completed an action the system does not hold: " + event.line());
    } else {
      --open;
    }
  } else if (name == event::call::timedOutPerformingAction ||
             (name == event::call::systemHasNobodyToTell &&
              field(event, "callback") == event::call::timedOutPerformingAction)) {
    auto& open = openActions_[{field(event, "action"), uuid}];
    // A time-out closes the action without the app's help, and stays at zero when none is counted
    // as open.
    open = open > 0 ? open - 1 : 0;
  } else if (name == event::call::systemResetsProvider) {
    openActions_.clear();  // the system voids them
  } else if (name == event::call::reportNewIncomingCall &&
             event.direction == Direction::toPlatform && field(event, "holding") == "no") {
    // Only the call the app makes current carries its full properties.
    current_ = uuid;
    // The report was made while the app handled a message and the service's page was shown, so
    // that page already has the call.
    if (lastEntry_ == event::web::didReceiveScriptMessage && servicePageShown_) {
      known_.insert(uuid);  // the page rang it
    }
  } else if (name == event::call::reportCallWithUUID && current_ == uuid) {
    reportEnd(uuid, event.line());
    current_.reset();
  }
}

void Checker::webEvent(const TraceEvent& event) {
  if (event.event == event::web::pageLoaded ||
      event.event == event::web::webViewWebContentProcessDidTerminate) {
    known_.clear();  // a new document, or none: it knows no call
    const auto url = platform::URL::fromString(field(event, "url"));
    servicePageShown_ = event.event == event::web::pageLoaded && url && url->scheme() == "https" &&
                        url->host() == app_.serviceHost;
    return;
  }
  if (event.event != event::web::callAsyncJavaScript) {
    return;
  }
  const auto body = field(event, "body");
  // Being asked to answer a call is the other way a page comes to know it.
  if (contains(body, "veltoTalkWakeAction")) {
    known_.insert(field(event, "id"));
  } else if (contains(body, "veltoTalkSystemAction") && field(event, "op") == "end") {
    toldEnd_.insert(field(event, "id"));
  }
}

// Example: the page got the wake action for X, then a callback not listed in `pageNeedNotBeTold`
// makes the app report X ended. Without a system action "end" for X since that callback began,
// this is a finding.
void Checker::reportEnd(const std::string& uuid, const std::string& line) {
  if (!known_.contains(uuid) || pageNeedNotBeTold(lastEntry_) || toldEnd_.contains(uuid)) {
    return;
  }
  find(kToldEnd, fmt::format("{}  (after {}, without the system action \"end\")", line,
                             lastEntry_.empty() ? "no callback" : lastEntry_));
}

std::optional<Finding> Checker::agreement(sim::Device& device) const {
  auto& screen = device.callScreen();
  // Until the system has answered each report, the app and the screen may rightly differ.
  if (screen.reportCount() != screen.answeredReportCount()) {
    return std::nullopt;  // a report is in flight
  }
  std::vector<std::string> live;
  for (const auto& call : screen.calls()) {
    if (call.state != sim::SystemCallState::ended) {
      live.push_back(call.uuid.lowercaseString());
    }
  }
  // The screen must hold exactly the current call: with A current, a screen with A and B disagrees
  // just as an empty one does. Ids are compared as text, hence the lower case form above.
  const bool agree = current_ ? live == std::vector<std::string>{*current_} : live.empty();
  if (agree) {
    return std::nullopt;
  }
  std::string screenText;
  for (const auto& uuid : live) {
    screenText += (screenText.empty() ? "" : ", ") + uuid;
  }
  return Finding{kAgreement, fmt::format("the app's current call is {}; the call screen has {}",
                                         current_.value_or("none"),
                                         screenText.empty() ? "no call" : screenText)};
}

}  // namespace velto::explore
