#include "sim/web/View.h"

#include <fmt/format.h>

#include <utility>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Context.h"
#include "sim/web/Documents.h"
#include "sim/web/Errors.h"
#include "sim/web/MessageChannels.h"
#include "sim/web/Urls.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;

}  // namespace

std::optional<platform::Color> SimScrollView::takeChange() {
  if (!color_ || color_ == reported_) {
    return std::nullopt;
  }
  reported_ = color_;
  return color_;
}

SimWebView::SimWebView(WebContext& web, platform::Rect frame,
                       std::shared_ptr<platform::WebViewConfiguration> config)
    : web_(web),
      engine_(web.lifetime.flag()),
      process_(web.device.appProcess()),
      frame_(frame),
      config_(std::move(config)),
      channels_(web.channelsOf(config_->userContentController())),
      loader_(web, *this) {
  if (channels_ == nullptr) {
    ownChannels_ = std::make_shared<MessageChannels>(web.device);
    channels_ = ownChannels_.get();
  }
}

SimWebView::~SimWebView() {
  if (engine_->alive()) {
    stop(Loader::Abandon::silently,
         webKitError(WebKitError::webViewInvalidated, "The web view was invalidated"));
  }
}

// ---------------------------------------------------------------------------------------------
// What the app calls.

const platform::WebViewConfiguration& SimWebView::configuration() const {
  usable("configuration");
  return *config_;
}

void SimWebView::setOpaque(bool opaque) {
  if (!enter("setOpaque")) {
    return;
  }
  opaque_ = opaque;
  log("setOpaque", {{"opaque", text::yesNo(opaque)}});
}

void SimWebView::setBackgroundColor(platform::Color color) {
  if (!enter("setBackgroundColor")) {
    return;
  }
  background_ = color;
  log("setBackgroundColor", {{"color", text::color(color)}});
}

platform::ScrollView& SimWebView::scrollView() {
  enter("scrollView");
  return scrollView_;
}

void SimWebView::setTintColor(platform::Color color) {
  if (!enter("setTintColor")) {
    return;
  }
  tint_ = color;
  log("setTintColor", {{"color", text::color(color)}});
}

void SimWebView::setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) {
  if (!enter("setNavigationDelegate")) {
    return;
  }
  delegate_ = std::move(delegate);
  log("setNavigationDelegate", {{"delegate", delegate_.expired() ? "none" : "set"}});
}

void SimWebView::setAllowsBackForwardNavigationGestures(bool allows) {
  if (!enter("setAllowsBackForwardNavigationGestures")) {
    return;
  }
  gestures_ = allows;
  log("setAllowsBackForwardNavigationGestures", {{"allows", text::yesNo(allows)}});
}

void SimWebView::loadRequest(const platform::URLRequest& request) {
  if (!enter("loadRequest")) {
    return;
  }
  log("loadRequest", {{"url", request.url ? request.url->absoluteString() : "none"},
                      {"cachePolicy", text::cachePolicy(request.cachePolicy)},
                      {"timeout", fmt::format("{}s", request.timeoutInterval)}});
  if (!request.url) {
    web_.device.log(kArea, Direction::world, "nothing to load (no URL)");
    return;
  }
  loader_.request(request.url->absoluteString(), request, platform::NavigationType::other,
                  LinkTarget::mainFrame, false);
}

std::optional<platform::URL> SimWebView::URL() const {
  usable("URL");
  return url_;
}

void SimWebView::callAsyncJavaScript(const std::string& body,
                                     const platform::ScriptArguments& arguments,
                                     std::optional<platform::FrameInfo> frame,
                                     platform::ContentWorld world,
                                     platform::ScriptCompletion completion) {
  if (!enter("callAsyncJavaScript")) {
    return;
  }
  auto fields = text::scriptCall(body, arguments);
  if (frame && !frame->isMainFrame) {
    fields.push_back({"frame", "subframe"});
  }
  if (world == platform::ContentWorld::defaultClient) {
    fields.push_back({"world", "defaultClient"});
  }
  runScript(true, body, arguments, frame, std::move(fields), std::move(completion));
}

void SimWebView::evaluateJavaScript(const std::string& script,
                                    platform::ScriptCompletion completion) {
  if (!enter("evaluateJavaScript")) {
    return;
  }
  runScript(false, script, {}, std::nullopt, {{"source", script}}, std::move(completion));
}

bool SimWebView::usable(std::string_view operation) const {
  return alive() && web_.device.requireMainThread(kArea, operation);
}

bool SimWebView::enter(std::string_view operation) {
  if (!usable(operation)) {
    return false;
  }
  if (auto color = scrollView_.takeChange()) {
    log("scrollView setBackgroundColor", {{"color", text::color(*color)}});
  }
  return true;
}

void SimWebView::log(std::string event, std::vector<TraceField> fields) {
  web_.device.log(kArea, Direction::toPlatform, std::move(event), std::move(fields));
}

void SimWebView::runScript(bool async, const std::string& body,
                           const platform::ScriptArguments& arguments,
                           std::optional<platform::FrameInfo> frame, std::vector<TraceField> fields,
                           platform::ScriptCompletion completion) {
  auto& scripts = web_.scripts;
  const auto id = scripts.nextId();
  fields.push_back({"script", std::to_string(id)});
  log(async ? "callAsyncJavaScript" : "evaluateJavaScript", std::move(fields));
  // Frames other than the main one are not modelled, so no script can reach them.
  if (frame && !frame->isMainFrame) {
    scripts.deliver(id, std::move(completion),
                    {webKitError(WebKitError::javaScriptInvalidFrameTarget,
                                 "JavaScript execution targeted a frame that could not be found"),
                     std::nullopt});
    return;
  }
  if (!doc_) {
    scripts.deliver(id, std::move(completion),
                    {processEnded_ ? webKitError(WebKitError::webContentProcessTerminated,
                                                 "The web content process ended")
                                   : webKitError(WebKitError::unknown, "No document is loaded"),
                     std::nullopt});
    return;
  }
  auto host = doc_;
  host->run(id, async, body, arguments, std::move(completion));
}

// ---------------------------------------------------------------------------------------------
// The engine's side.

platform::FrameInfo SimWebView::mainFrame() const {
  return platform::FrameInfo{true, doc_ ? doc_->origin() : platform::SecurityOrigin{}};
}

WebViewAppearance SimWebView::appearance() const {
  return WebViewAppearance{
      frame_,   opaque_, background_, scrollView_.backgroundColor(), tint_, !delegate_.expired(),
      gestures_};
}

void SimWebView::navigateFromPage(const std::string& url, platform::NavigationType type,
                                  LinkTarget target, bool byPage) {
  std::optional<std::string> base;
  if (doc_) {
    base = doc_->urlText();
  } else if (url_) {
    base = url_->absoluteString();
  }
  loader_.request(urls::resolve(url, base), platform::URLRequest{}, type, target, byPage);
}

void SimWebView::sendMessage(const std::string& name, platform::JSONValue body,
                             const platform::FrameInfo& frame) {
  channels_->post(name, std::move(body), frame, lifetime_.flag());
}

bool SimWebView::runPageScript(const std::string& source) {
  return doc_ && doc_->runPageScript(source);
}

void SimWebView::commit(const std::string& url, bool byPage) {
  unload(webKitError(WebKitError::unknown, "The document was unloaded"));
  url_ = platform::URL::fromString(url);
  processEnded_ = false;
  const auto* served = web_.pages.find(url, true);
  // A copy: the page may serve others while it loads.
  const DocumentFactory factory = served != nullptr ? *served : scriptedPageFactory();
  web_.device.log(kArea, Direction::world, "page loaded",
                  {{"url", url, byPage}, {"page", served != nullptr ? "served" : "scripted"}});
  auto host = std::make_shared<DocHost>(web_.device, web_.scripts, *this, url);
  doc_ = host;
  host->load(factory);
}

void SimWebView::moveWithinDocument(const std::string& url) {
  doc_->moveTo(url);
  url_ = platform::URL::fromString(url);
}

void SimWebView::unload(std::optional<platform::Error> failPending) {
  auto host = std::exchange(doc_, nullptr);
  if (host) {
    host->unload(std::move(failPending));
  }
}

void SimWebView::stop(Loader::Abandon how, std::optional<platform::Error> failPending) {
  loader_.abandon(how);
  unload(std::move(failPending));
}

bool SimWebView::endContentProcess() {
  if (!doc_ && !loader_.loading()) {
    return false;
  }
  stop(Loader::Abandon::processEnded,
       webKitError(WebKitError::webContentProcessTerminated, "The web content process ended"));
  processEnded_ = true;
  postToDelegate("webViewWebContentProcessDidTerminate", {},
                 [](platform::NavigationDelegate& delegate, platform::WebView& webView) {
                   delegate.webViewWebContentProcessDidTerminate(webView);
                 });
  return true;
}

void SimWebView::appEnded() {
  stop(Loader::Abandon::silently, std::nullopt);
  delegate_.reset();
}

void SimWebView::tellDelegate(std::string event, std::vector<TraceField> fields,
                              const DelegateCall& call) {
  auto delegate = delegate_.lock();
  if (!delegate) {
    web_.device.log(kArea, Direction::world, event + " (no navigation delegate)",
                    std::move(fields));
    return;
  }
  web_.device.log(kArea, Direction::toApp, std::move(event), std::move(fields));
  call(*delegate, *this);
}

void SimWebView::postToDelegate(std::string event, std::vector<TraceField> fields,
                                DelegateCall call) {
  web_.device.loop().post(
      whileShown([this, event = std::move(event), fields = std::move(fields),
                  call = std::move(call)] { tellDelegate(event, fields, call); }));
}

}  // namespace velto::sim
