#include "sim/web/WebEngine.h"

#include <utility>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Context.h"
#include "sim/web/Documents.h"
#include "sim/web/MessageChannels.h"
#include "sim/web/Urls.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;

}  // namespace

WebEngine::WebEngine(Device& device) : web_(std::make_unique<WebContext>(device)) {}

WebEngine::~WebEngine() {
  for (auto& weak : views_) {
    if (auto view = weak.lock()) {
      view->stop(Loader::Abandon::silently, std::nullopt);
    }
  }
}

std::shared_ptr<platform::WebViewConfiguration> WebEngine::makeConfiguration() {
  web_->device.requireMainThread(kArea, "makeWebViewConfiguration");
  auto channels = std::make_shared<MessageChannels>(web_->device);
  std::erase_if(web_->channels, [](const auto& weak) { return weak.expired(); });
  web_->channels.push_back(channels);
  return std::make_shared<platform::WebViewConfiguration>(std::move(channels));
}

std::shared_ptr<platform::WebView> WebEngine::makeWebView(
    platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config) {
  auto& device = web_->device;
  device.requireMainThread(kArea, "makeWebView");
  if (!config) {
    device.violation(kArea, "makeWebView without a configuration");
    config = makeConfiguration();
  }
  auto view = std::make_shared<SimWebView>(*web_, frame, config);
  std::string handlers;
  for (const auto& name : view->channels().names()) {
    handlers += (handlers.empty() ? "" : ",") + name;
  }
  device.log(kArea, Direction::toPlatform, "makeWebView",
             {{"frame", text::rect(frame)},
              {"inlineMediaPlayback", text::yesNo(config->allowsInlineMediaPlayback())},
              {"mediaTypesRequiringUserAction",
               std::to_string(config->mediaTypesRequiringUserActionForPlayback())},
              {"handlers", handlers.empty() ? "none" : handlers}});
  std::erase_if(views_, [](const auto& weak) { return weak.expired(); });
  views_.push_back(view);
  return view;
}

std::optional<std::string> WebEngine::normalize(const std::string& url) {
  return urls::normalize(url);
}

std::optional<std::string> WebEngine::pageAddress(const std::string& url) {
  return urls::hasHost(url) ? urls::pageKey(url) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The outside world: network, pages, scripts.

NetworkSettings& WebEngine::network() {
  return web_->network;
}

WebEngineSettings& WebEngine::settings() {
  return web_->settings;
}

void WebEngine::setOnline(bool online) {
  web_->network.online = online;
  web_->device.log(kArea, Direction::world,
                   online ? "network is back online" : "network goes offline");
}

void WebEngine::setLatency(Duration latency) {
  web_->network.latency = latency;
  web_->device.log(kArea, Direction::world, "network latency",
                   {{"latency", text::duration(latency)}});
}

void WebEngine::makeHostUnresolvable(const std::string& host) {
  web_->network.unresolvableHosts.insert(host);
  web_->device.log(kArea, Direction::world, "host no longer resolves", {{"host", host}});
}

void WebEngine::servePage(const std::string& url, DocumentFactory factory) {
  web_->pages.serve(url, std::move(factory));
}

void WebEngine::servePage(const std::string& url, DocumentFactory factory, const TraceField& what) {
  servePage(url, std::move(factory));
  web_->device.log(kArea, Direction::world, "page served", {{"url", url}, what});
}

void WebEngine::serveRequiredPage(const std::string& url, DocumentFactory factory,
                                  const TraceField& what) {
  const auto shown = urls::normalize(url).value_or(url);
  web_->pages.serveRequired(url, std::move(factory), what);
  web_->device.log(kArea, Direction::world, "page served", {{"url", shown}, what});
}

std::vector<RequiredPage> WebEngine::pagesNeverLoaded() const {
  return web_->pages.neverLoaded();
}

std::vector<std::string> WebEngine::mainFrameLoads() const {
  return web_->pages.mainFrameLoads();
}

void WebEngine::setScriptAnswer(ScriptAnswer answer) {
  web_->scripts.setAnswer(std::move(answer));
}

const std::vector<ScriptCall>& WebEngine::scriptCalls() const {
  return web_->scripts.calls();
}

DocumentFactory WebEngine::scriptedPage() {
  return scriptedPageFactory();
}

bool WebEngine::answerScriptCall(std::uint64_t id, const platform::ScriptResult& result) {
  return web_->scripts.answer(id, result);
}

void WebEngine::failNextLoad(platform::Error error) {
  web_->device.log(kArea, Direction::world, "next load will fail",
                   {{"domain", error.domain}, {"code", std::to_string(error.code)}});
  web_->failNext = std::move(error);
}

// ---------------------------------------------------------------------------------------------
// The outside world: the page and the processes.

void WebEngine::tapLink(const std::string& url, LinkTarget target) {
  web_->device.log(kArea, Direction::world, "user taps link",
                   {{"url", url}, {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    web_->device.log(kArea, Direction::world, "no web view");
    return;
  }
  view->navigateFromPage(url, platform::NavigationType::linkActivated, target, false);
}

void WebEngine::navigate(const std::string& url, platform::NavigationType type, LinkTarget target) {
  web_->device.log(kArea, Direction::world, "page navigates",
                   {TraceField::page("url", url),
                    {"type", text::navigationType(type)},
                    {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    web_->device.log(kArea, Direction::world, "no web view");
    return;
  }
  view->navigateFromPage(url, type, target, true);
}

void WebEngine::postMessage(const std::string& handler, platform::JSONValue body,
                            platform::FrameInfo frame) {
  auto view = newestView();
  if (!view || view->document() == nullptr) {
    web_->device.log(kArea, Direction::world, "message dropped (no page)", {{"handler", handler}});
    return;
  }
  view->sendMessage(handler, std::move(body), frame);
}

bool WebEngine::runPageScript(const std::string& source) {
  auto& device = web_->device;
  device.log(area::page, Direction::world, "page runs script",
             {TraceField::page("source", source)});
  auto view = newestView();
  if (!view || view->document() == nullptr) {
    device.log(area::page, Direction::failure, "page script not run",
               {{"why", "no page is loaded"}});
    return false;
  }
  if (!view->runPageScript(source)) {
    device.log(area::page, Direction::failure, "page script not run",
               {{"why", "the page has no script of its own"}});
    return false;
  }
  return true;
}

void WebEngine::pageError(const std::string& text, bool mainFrame) {
  web_->device.log(kArea, web_->settings.pageErrorsFail ? Direction::failure : Direction::world,
                   mainFrame ? "page error" : "subframe error", {TraceField::page("text", text)});
}

void WebEngine::terminateContentProcess() {
  web_->device.log(kArea, Direction::world, "web content process ends");
  for (auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      view->endContentProcess();
    }
  }
}

void WebEngine::appTerminated() {
  for (auto& weak : views_) {
    if (auto view = weak.lock()) {
      view->appEnded();
    }
  }
  views_.clear();
}

std::shared_ptr<platform::WebView> WebEngine::currentWebView() const {
  return newestView();
}

std::optional<std::string> WebEngine::currentDocumentURL() const {
  auto view = newestView();
  if (!view || view->document() == nullptr) {
    return std::nullopt;
  }
  return view->document()->urlText();
}

std::optional<WebViewAppearance> WebEngine::currentWebViewAppearance() const {
  auto view = newestView();
  if (!view) {
    return std::nullopt;
  }
  return view->appearance();
}

std::shared_ptr<SimWebView> WebEngine::newestView() const {
  for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
    if (auto view = it->lock(); view && view->alive()) {
      return view;
    }
  }
  return nullptr;
}

}  // namespace velto::sim
