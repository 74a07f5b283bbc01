#include "sim/web/WebView.h"
#include "sim/trace/EventNames.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>
#include <utility>

#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Errors.h"
#include "sim/web/MessageChannels.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;

// The platform checks that every decision handler is called: one released uncalled raises an
// exception in the app, so the engine reports it as a broken rule. The check is made when the
// last copy of the handler goes, on the thread that drops it.
struct Decision {
  Decision(Kernel& owner, std::shared_ptr<const SafetyFlag> engineFlag, TraceField address,
           std::function<void(platform::NavigationActionPolicy)> then)
      : kernel(owner),
        engine(std::move(engineFlag)),
        process(owner.appProcess()),
        url(std::move(address)),
        apply(std::move(then)) {}
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;

  ~Decision() {
    // Nothing is owed once the engine, or the app process that got the handler, is gone or going.
    if (called || !engine->alive() || !process->alive()) {
      return;
    }
    kernel.violation(kArea, event::web::decisionHandlerNeverCalled, {url});
  }

  Kernel& kernel;
  std::shared_ptr<const SafetyFlag> engine;
  std::shared_ptr<const SafetyFlag> process;
  TraceField url;  // the navigation's address, as the trace shows it
  std::function<void(platform::NavigationActionPolicy)> apply;
  // Called at all, even too late or from the wrong thread: that is judged where it happens.
  std::atomic<bool> called = false;
  bool decided = false;
};

bool identifierChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) != 0 || c == '_' || c == '$' || (!first && std::isdigit(u) != 0);
}

}  // namespace

// The window properties a script calls as `window.NAME(…)` or `window.NAME?.(…)`, each once: the
// optional call is silent when the page lacks the function, so the page is asked whether it has
// them.
std::vector<std::string> calledGlobals(std::string_view body) {
  constexpr std::string_view kWindow = "window.";
  std::vector<std::string> names;
  for (auto at = body.find(kWindow); at != std::string_view::npos;
       at = body.find(kWindow, at + 1)) {
    if (at > 0 && (identifierChar(body[at - 1], false) || body[at - 1] == '.')) {
      continue;
    }
    auto end = at + kWindow.size();
    while (end < body.size() && identifierChar(body[end], end == at + kWindow.size())) {
      ++end;
    }
    std::string name(body.substr(at + kWindow.size(), end - at - kWindow.size()));
    auto rest = body.substr(end);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())) != 0) {
      rest.remove_prefix(1);
    }
    const bool called = rest.starts_with("(") || rest.starts_with("?.(");
    if (!name.empty() && called && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::optional<platform::Color> PhoneScrollView::takeChange() {
  if (!color_ || color_ == reported_) {
    return std::nullopt;
  }
  reported_ = color_;
  return color_;
}

PhoneWebView::PhoneWebView(WebEngine& engine, platform::Rect frame,
                           std::shared_ptr<platform::WebViewConfiguration> config)
    : web_(engine),
      kernel_(engine.kernel()),
      engine_(engine.flag()),
      process_(kernel_.appProcess()),
      frame_(frame),
      config_(std::move(config)),
      channels_(engine.channelsOf(config_->userContentController())) {
  if (channels_ == nullptr) {
    ownChannels_ = engine.makeChannels();
    channels_ = ownChannels_.get();
  }
  backend_ = engine.backend().makeView(*this, frame, *config_, channels_->backend());
}

PhoneWebView::~PhoneWebView() = default;

// ---------------------------------------------------------------------------------------------
// What the app calls.

const platform::WebViewConfiguration& PhoneWebView::configuration() const {
  usable("configuration");
  return *config_;
}

void PhoneWebView::setOpaque(bool opaque) {
  if (!enter(event::web::setOpaque)) {
    return;
  }
  opaque_ = opaque;
  log(event::web::setOpaque, {{"opaque", text::yesNo(opaque)}});
}

void PhoneWebView::setBackgroundColor(platform::Color color) {
  if (!enter(event::web::setBackgroundColor)) {
    return;
  }
  background_ = color;
  log(event::web::setBackgroundColor, {{"color", text::color(color)}});
  backend_->setBackgroundColor(color, opaque_);
}

platform::ScrollView& PhoneWebView::scrollView() {
  enter("scrollView");
  return scrollView_;
}

void PhoneWebView::setTintColor(platform::Color color) {
  if (!enter(event::web::setTintColor)) {
    return;
  }
  tint_ = color;
  log(event::web::setTintColor, {{"color", text::color(color)}});
}

void PhoneWebView::setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) {
  if (!enter(event::web::setNavigationDelegate)) {
    return;
  }
  delegate_ = std::move(delegate);
  log(event::web::setNavigationDelegate, {{"delegate", delegate_.expired() ? "none" : "set"}});
}

void PhoneWebView::setAllowsBackForwardNavigationGestures(bool allows) {
  if (!enter(event::web::setAllowsBackForwardNavigationGestures)) {
    return;
  }
  gestures_ = allows;
  log(event::web::setAllowsBackForwardNavigationGestures, {{"allows", text::yesNo(allows)}});
}

void PhoneWebView::loadRequest(const platform::URLRequest& request) {
  if (!enter(event::web::loadRequest)) {
    return;
  }
  log(event::web::loadRequest, {{"url", request.url ? request.url->absoluteString() : "none"},
                                {"cachePolicy", text::cachePolicy(request.cachePolicy)},
                                {"timeout", fmt::format("{}s", request.timeoutInterval)}});
  if (!request.url) {
    kernel_.log(kArea, Direction::world, event::web::nothingToLoad);
    return;
  }
  backend_->load(request);
}

std::optional<platform::URL> PhoneWebView::URL() const {
  usable("URL");
  return backend_->url();
}

void PhoneWebView::callAsyncJavaScript(const std::string& body,
                                       const platform::ScriptArguments& arguments,
                                       std::optional<platform::FrameInfo> frame,
                                       platform::ContentWorld world,
                                       platform::ScriptCompletion completion) {
  if (!enter(event::web::callAsyncJavaScript)) {
    return;
  }
  auto fields = text::scriptCall(body, arguments);
  if (frame && !frame->isMainFrame) {
    fields.push_back({"frame", "subframe"});
  }
  if (world == platform::ContentWorld::defaultClient) {
    fields.push_back({"world", "defaultClient"});
  }
  runScript(true, body, arguments, frame, world, std::move(fields), std::move(completion));
}

void PhoneWebView::evaluateJavaScript(const std::string& script,
                                      platform::ScriptCompletion completion) {
  if (!enter(event::web::evaluateJavaScript)) {
    return;
  }
  runScript(false, script, {}, std::nullopt, platform::ContentWorld::page, {{"source", script}},
            std::move(completion));
}

bool PhoneWebView::usable(std::string_view operation) const {
  return alive() && kernel_.requireMainThread(kArea, operation);
}

bool PhoneWebView::enter(std::string_view operation) {
  if (!usable(operation)) {
    return false;
  }
  if (auto color = scrollView_.takeChange()) {
    log(event::web::scrollViewSetBackgroundColor, {{"color", text::color(*color)}});
  }
  return true;
}

void PhoneWebView::log(std::string_view event, TraceFields fields) {
  kernel_.log(kArea, Direction::toPlatform, event, std::move(fields));
}

void PhoneWebView::runScript(bool async, const std::string& body,
                             const platform::ScriptArguments& arguments,
                             std::optional<platform::FrameInfo> frame, platform::ContentWorld world,
                             TraceFields fields, platform::ScriptCompletion completion) {
  const auto id = web_.nextScript();
  fields.push_back({"script", TraceValue::number(id)});
  log(async ? event::web::callAsyncJavaScript : event::web::evaluateJavaScript, std::move(fields));
  // No engine here can address a subframe from the app's side.
  if (frame && !frame->isMainFrame) {
    web_.scriptFinished(
        id, std::move(completion),
        {webKitError(WebKitError::javaScriptInvalidFrameTarget,
                     "JavaScript execution targeted a frame that could not be found"),
         std::nullopt});
    return;
  }
  if (auto names = calledGlobals(body); !names.empty()) {
    backend_->missingGlobals(names, safeTask(engine_, [&web = web_, id](auto missing) {
                               if (!missing.empty()) {
                                 web.missingGlobals(id, std::move(missing));
                               }
                             }));
  }
  backend_->runScript(BackendView::Script{id, async, body, arguments, world},
                      std::move(completion));
}

// ---------------------------------------------------------------------------------------------
// What the back end reports.

ViewEvents::Flags PhoneWebView::flags() const {
  return Flags{engine_, process_, lifetime_.flag()};
}

std::vector<std::string> PhoneWebView::handlerNames() const {
  return channels_->names();
}

void PhoneWebView::decidePolicy(const platform::NavigationAction& action, TraceFields fields,
                                std::function<void(platform::NavigationActionPolicy)> apply) {
  auto delegate = delegate_.lock();
  if (!delegate) {
    kernel_.log(kArea, Direction::world, event::web::allowedNoDelegate, std::move(fields));
    apply(platform::NavigationActionPolicy::allow);
    return;
  }
  auto decision = std::make_shared<Decision>(kernel_, engine_, fields.front(), std::move(apply));
  kernel_.log(kArea, Direction::toApp, event::web::decidePolicyForNavigationAction,
              std::move(fields));
  auto decide = whileShown(flags(), [this, decision](platform::NavigationActionPolicy policy) {
    if (!kernel_.requireMainThread(kArea, "decisionHandler")) {
      return;
    }
    if (decision->decided) {
      kernel_.violation(kArea, event::web::decisionHandlerCalledTwice, {decision->url});
      return;
    }
    decision->decided = true;
    const bool allow = policy == platform::NavigationActionPolicy::allow;
    log(allow ? event::web::decisionAllow : event::web::decisionCancel, {decision->url});
    decision->apply(policy);
  });
  delegate->decidePolicyForNavigationAction(
      *this, action, [decision, decide](platform::NavigationActionPolicy policy) mutable {
        decision->called = true;
        decide(policy);
      });
}

void PhoneWebView::tellDelegate(std::string_view event, TraceFields fields,
                                const DelegateCall& call) {
  auto delegate = delegate_.lock();
  if (!delegate) {
    kernel_.log(kArea, Direction::world, event::web::withoutNavigationDelegate(event),
                std::move(fields));
    return;
  }
  kernel_.log(kArea, Direction::toApp, event, std::move(fields));
  call(*delegate, *this);
}

void PhoneWebView::postToDelegate(std::string_view event, TraceFields fields, DelegateCall call) {
  kernel_.loop().post(
      whileShown(flags(), [this, event = std::string(event), fields = std::move(fields),
                           call = std::move(call)] { tellDelegate(event, fields, call); }));
}

void PhoneWebView::committed(TraceField url, const std::string& kind, std::optional<int> status) {
  TraceFields fields{url, {"page", kind}};
  if (status) {
    fields.push_back({"status", TraceValue::number(*status)});
  }
  kernel_.log(kArea, Direction::world, event::web::pageLoaded, std::move(fields));
  // A server's refusal or missing page still commits a document: it must not pass as a load.
  if (status && (*status < 200 || *status > 299)) {
    kernel_.log(kArea, Direction::failure, event::web::pageAnsweredWithError,
                {std::move(url), {"status", TraceValue::number(*status)}});
  }
}

void PhoneWebView::message(const std::string& name, platform::JSONValue body,
                           const platform::FrameInfo& frame) {
  channels_->post(name, std::move(body), frame, lifetime_.flag());
}

void PhoneWebView::consoleLine(const std::string& level, const std::string& text, bool mainFrame) {
  // A plain log is the common case and keeps its short line; any other level is named.
  TraceFields fields;
  if (level != "log") {
    fields.push_back({"level", level});
  }
  fields.push_back(TraceField::page("text", text));
  kernel_.log(kArea, Direction::world,
              mainFrame ? event::web::pageConsole : event::web::subframeConsole, std::move(fields));
}

void PhoneWebView::pageError(const PageError& error, bool mainFrame) {
  web_.pageError(error, mainFrame);
}

// ---------------------------------------------------------------------------------------------
// The engine's side.

WebViewAppearance PhoneWebView::appearance() const {
  return WebViewAppearance{
      frame_,   opaque_, background_, scrollView_.backgroundColor(), tint_, !delegate_.expired(),
      gestures_};
}

void PhoneWebView::appEnded() {
  backend_->appEnded();
  delegate_.reset();
}

// ---------------------------------------------------------------------------------------------
// The typed reports.

void ViewEvents::didStart(platform::Navigation id, TraceField url) {
  postToDelegate(event::web::didStartProvisionalNavigation,
                 {{"navigation", TraceValue::number(id)}, std::move(url)},
                 [id](platform::NavigationDelegate& delegate, platform::WebView& web) {
                   delegate.didStartProvisionalNavigation(web, id);
                 });
}

void ViewEvents::didFail(platform::Navigation id, TraceField url, const platform::Error& error) {
  postToDelegate(event::web::didFailProvisionalNavigation,
                 {{"navigation", TraceValue::number(id)},
                  std::move(url),
                  {"domain", error.domain},
                  {"code", TraceValue::number(error.code)}},
                 [id, error](platform::NavigationDelegate& delegate, platform::WebView& web) {
                   delegate.didFailProvisionalNavigation(web, id, error);
                 });
}

void ViewEvents::didTerminate() {
  postToDelegate(event::web::webViewWebContentProcessDidTerminate, {},
                 [](platform::NavigationDelegate& delegate, platform::WebView& web) {
                   delegate.webViewWebContentProcessDidTerminate(web);
                 });
}

}  // namespace velto::sim
