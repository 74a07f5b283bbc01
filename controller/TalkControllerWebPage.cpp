// The web page: the web view and its navigation, load failures and retry, the page's messages to
// the app and the app's calls into the page.
#include <algorithm>

#include "controller/TalkController.h"

namespace velto::controller {

namespace {

const char* const kTitle = "Velto Vavo";
constexpr std::size_t kMaxMessageBytes = 512;
constexpr double kHomeTimeout = 60.0;

const char* const kSystemActionScript =
    "return await window.veltoTalkSystemAction?.(op,id) === true";
const char* const kWakeActionScript =
    "return await window.veltoTalkWakeAction?.('answer',id) === true";
const char* const kRegisterScript = "return await window.veltoTalkRegisterDevice?.(provider,token)";
const char* const kUnregisterScript = "window.veltoTalkUnregisterDevice?.()";

const p::Color kBackground{16.0 / 255.0, 19.0 / 255.0, 22.0 / 255.0, 1.0};
const p::Color kTint{0.51, 0.9, 0.92, 1.0};

// Only the service's own pages may talk to the app: the main frame of an https origin on the
// service host, on the default port.
bool fromServicePage(const p::FrameInfo& frame, const std::string& serviceHost) {
  if (!frame.isMainFrame) {
    return false;
  }
  const auto& origin = frame.securityOrigin;
  return origin.protocol == "https" && origin.host == serviceHost &&
         (origin.port == 0 || origin.port == 443);
}

// A message's body: a JSON object as text of at most 512 bytes, or absent.
std::optional<p::JSONValue> readMessage(const p::JSONValue& body) {
  if (!body.is_string()) {
    return std::nullopt;
  }
  const auto& text = body.get_string();
  if (text.size() > kMaxMessageBytes) {
    return std::nullopt;
  }
  auto parsed = p::JSONObjectWithData(std::string_view(text.data(), text.size()));
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return parsed;
}

struct Ring {
  double expires = 0;
  bool video = false;
};

// A "ring" message's expiry (a number, still in the future) and video flag; absent when the
// expiry fails.
std::optional<Ring> readRing(const p::JSONObject& object) {
  const auto* expiresValue = object.if_contains("expires");
  if (!expiresValue || !expiresValue->is_number()) {
    return std::nullopt;
  }
  const double expires = expiresValue->to_number<double>();
  const double nowMs = p::timeIntervalSince1970(p::System::current().now()) * 1000.0;
  if (!(expires > nowMs)) {
    return std::nullopt;
  }
  const auto* videoValue = object.if_contains("video");
  return Ring{expires, videoValue && videoValue->is_bool() && videoValue->get_bool()};
}

}  // namespace

void TalkController::loadHome() {
  web->loadRequest(
      p::URLRequest{home, p::URLRequestCachePolicy::useProtocolCachePolicy, kHomeTimeout});
}

void TalkController::loadView() {
  auto& system = p::System::current();
  auto configuration = system.makeWebViewConfiguration();
  configuration->setAllowsInlineMediaPlayback(true);
  configuration->setMediaTypesRequiringUserActionForPlayback(p::AudiovisualMediaTypeNone);
  configuration->userContentController().addScriptMessageHandler(weakSelf(), messageChannelName());

  web = system.makeWebView(p::Rect{}, configuration);
  setOverrideUserInterfaceStyle(p::UserInterfaceStyle::dark);
  web->setOpaque(false);
  web->setBackgroundColor(kBackground);
  web->scrollView().setBackgroundColor(kBackground);
  web->setTintColor(kTint);
  web->setNavigationDelegate(weakSelf());
  web->setAllowsBackForwardNavigationGestures(true);
  setView(web);
  setTitle(kTitle);
  loadHome();
}

void TalkController::decidePolicyForNavigationAction(
    p::WebView&, const p::NavigationAction& action,
    std::function<void(p::NavigationActionPolicy)> decisionHandler) {
  const auto& url = action.request.url;
  if (!url) {
    decisionHandler(p::NavigationActionPolicy::cancel);
    return;
  }
  const auto scheme = url->scheme();
  const auto host = url->host();
  const auto port = url->port();
  if (scheme != "https" || !host || (port && *port != 443)) {
    decisionHandler(p::NavigationActionPolicy::cancel);
    return;
  }
  if (std::find(trusted.begin(), trusted.end(), *host) != trusted.end()) {
    decisionHandler(p::NavigationActionPolicy::allow);
    return;
  }
  decisionHandler(p::NavigationActionPolicy::cancel);
  const bool tapped = action.navigationType == p::NavigationType::linkActivated;
  const bool mainFrameOrNewWindow = !action.targetFrame || action.targetFrame->isMainFrame;
  if (tapped && mainFrameOrNewWindow) {
    p::System::current().sharedApplication().openURL(*url, {}, nullptr);
  }
}

void TalkController::didStartProvisionalNavigation(p::WebView&, p::Navigation) {
  // Every new page must announce itself again.
  authenticated = false;
}

void TalkController::didFailProvisionalNavigation(p::WebView&, p::Navigation,
                                                  const p::Error& error) {
  if (error.domain == p::URLErrorDomain &&
      error.code != static_cast<long>(p::URLError::cancelled)) {
    offerRetry();
  }
}

void TalkController::webViewWebContentProcessDidTerminate(p::WebView&) {
  authenticated = false;
  if (callID) {
    finish(p::CallEndedReason::failed);
  }
  offerRetry();
}

void TalkController::offerRetry() {
  auto loaded = viewIfLoaded();
  if (!loaded || !loaded->window()) {
    return;
  }
  if (presentedViewController()) {
    return;
  }
  auto alert = p::AlertController::alertControllerWithTitle("Couldn\u2019t open Velto Vavo",
                                                            "Check your connection and try again.",
                                                            p::AlertControllerStyle::alert);
  alert->addAction(p::AlertAction::actionWithTitle(
      "Try again", p::AlertActionStyle::defaultStyle, [self = weakSelf()](const p::AlertAction&) {
        if (auto controller = self.lock(); controller && controller->web) {
          controller->loadHome();
        }
      }));
  presentViewController(alert, true, nullptr);
}

void TalkController::viewDidDisappear(bool animated) {
  ViewController::viewDidDisappear(animated);
  auto navigation = navigationController();
  const bool leaving =
      isMovingFromParentViewController() || (navigation && navigation->isBeingDismissed());
  if (!leaving) {
    return;
  }
  if (callID) {
    command("end", *callID, nullptr);
  }
  finish(p::CallEndedReason::remoteEnded);
  if (web) {
    web->configuration().userContentController().removeScriptMessageHandlerForName(
        messageChannelName());
  }
  authenticated = false;
  setView(nullptr);
}

void TalkController::didReceiveScriptMessage(p::UserContentController&,
                                             const p::ScriptMessage& message) {
  if (!fromServicePage(message.frameInfo, serviceHost())) {
    return;
  }
  const auto parsed = readMessage(message.body);
  if (!parsed) {
    return;
  }
  const auto& object = parsed->get_object();

  const auto* type = object.if_contains("type");
  if (type && type->is_string() && type->get_string() == "register") {
    authenticated = true;
    registerDevice();
    resumeAnswer();
    return;
  }

  const auto* idValue = object.if_contains("id");
  if (!idValue || !idValue->is_string()) {
    return;
  }
  const auto id = p::UUID::fromString(idValue->get_string());
  if (!id) {
    return;
  }
  if (!type || !type->is_string()) {
    return;
  }
  const auto& kind = type->get_string();

  if (kind == "ring") {
    if (callID) {
      return;
    }
    if (const auto ring = readRing(object)) {
      report(*id, ring->expires, ring->video, [] {});
    }
    return;
  }
  if (kind == "connected") {
    if (callID != id) {
      return;
    }
    if (deadline) {
      deadline->invalidate();
    }
    if (pendingAnswer) {
      pendingAnswer->fulfill();
    }
    pendingAnswer = nullptr;
    return;
  }
  if (kind == "ended") {
    if (callID != id) {
      return;
    }
    finish(p::CallEndedReason::remoteEnded);
  }
}

bool TalkController::showsServicePage() const {
  if (!web) {
    return false;
  }
  const auto url = web->URL();
  return url && url->scheme() == "https" && url->host() == serviceHost();
}

void TalkController::command(const std::string& op, const p::UUID& id,
                             std::function<void(bool)> done) {
  auto fail = [&done] {
    if (done) {
      done(false);
    }
  };
  if (!showsServicePage()) {
    return fail();
  }
  web->callAsyncJavaScript(kSystemActionScript, {{"op", op}, {"id", id.lowercaseString()}},
                           std::nullopt, p::ContentWorld::page,
                           [done = std::move(done)](const p::ScriptResult& result) {
                             if (done) {
                               done(result.isTrue());
                             }
                           });
}

void TalkController::resumeAnswer() {
  // `authenticated` is cleared when a navigation starts, but the page being left can still say
  // "register" before the next one commits, so a page on another host may be shown with it set.
  // The answer stays held for the service page's next "register".
  if (!pendingAnswer || !authenticated || !pendingColdAnswer || !showsServicePage()) {
    return;
  }
  // Cleared before the script goes out, so one answer leads to at most one wake action.
  pendingColdAnswer = false;
  auto action = pendingAnswer;
  // A held answer belongs to the current call.
  const std::uint64_t number = reportNumber;
  web->callAsyncJavaScript(kWakeActionScript, {{"id", action->callUUID().lowercaseString()}},
                           std::nullopt, p::ContentWorld::page,
                           [self = weakSelf(), action, number](const p::ScriptResult& result) {
                             auto controller = self.lock();
                             if (!controller) {
                               return;
                             }
                             // Ended or replaced: whoever ended it has already dealt with the
                             // answer.
                             if (!controller->stillCurrent(action->callUUID(), number)) {
                               return;
                             }
                             if (!result.isTrue()) {
                               controller->finish(p::CallEndedReason::failed);
                               return;
                             }
                             if (controller->pendingAnswer) {
                               controller->pendingAnswer->fulfill();
                             }
                             controller->pendingAnswer = nullptr;
                           });
}

std::string TalkController::providerName() const {
  const auto& bundle = p::System::current().mainBundle();
  const auto environment = bundle.objectForInfoDictionaryKey(pushEnvironmentKey());
  const bool sandbox =
      environment && environment->is_string() && environment->get_string() == "development";
  std::string name = sandbox ? "apns-sandbox" : "apns";
  if (bundle.bundleIdentifier() == ownBundleIdentifier()) {
    name = "talk-" + name;
  }
  return name;
}

void TalkController::registerDevice() {
  if (!authenticated || !pushToken || !web) {
    return;
  }
  const auto url = web->URL();
  if (!url || url->host() != serviceHost()) {
    return;
  }
  web->callAsyncJavaScript(kRegisterScript, {{"provider", providerName()}, {"token", *pushToken}},
                           std::nullopt, p::ContentWorld::page, nullptr);
}

void TalkController::unregisterDevice() {
  // The address is not examined: the call carries no data, so whatever page is shown learns
  // nothing from it.
  if (authenticated && web) {
    web->evaluateJavaScript(kUnregisterScript, nullptr);
  }
}

}  // namespace velto::controller
