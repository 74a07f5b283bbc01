#include "sim/web/WebEngine.h"

#include <utility>

#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"
#include "sim/web/MessageChannels.h"
#include "sim/web/Urls.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;

}  // namespace

std::string targetText(LinkTarget target) {
  switch (target) {
    case LinkTarget::mainFrame:
      return "main";
    case LinkTarget::subframe:
      return "subframe";
    case LinkTarget::newWindow:
      return "new-window";
  }
  return "?";
}

const std::vector<ScriptCall>& WebBackend::scriptCalls() const {
  static const std::vector<ScriptCall> none;
  return none;
}

WebEngine::WebEngine(Kernel& kernel, const BackendMaker& makeBackend) : kernel_(kernel) {
  backend_ = makeBackend(*this);
}

WebEngine::~WebEngine() {
  // The views the app still holds stop now: nothing they do reaches the back end once it goes.
  for (auto& weak : views_) {
    if (auto view = weak.lock()) {
      view->backend().appEnded();
    }
  }
}

std::shared_ptr<MessageChannels> WebEngine::makeChannels() {
  auto channels = std::make_shared<MessageChannels>(kernel_);
  channels->attach(backend_->makeChannels(*channels));
  return channels;
}

MessageChannels* WebEngine::channelsOf(const platform::UserContentController& controller) const {
  for (const auto& weak : channels_) {
    auto made = weak.lock();
    if (made && static_cast<const platform::UserContentController*>(made.get()) == &controller) {
      return made.get();
    }
  }
  return nullptr;
}

std::shared_ptr<platform::WebViewConfiguration> WebEngine::makeConfiguration() {
  kernel_.requireMainThread(kArea, "makeWebViewConfiguration");
  auto channels = makeChannels();
  std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
  channels_.push_back(channels);
  return std::make_shared<platform::WebViewConfiguration>(std::move(channels));
}

std::shared_ptr<platform::WebView> WebEngine::makeWebView(
    platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config) {
  kernel_.requireMainThread(kArea, "makeWebView");
  if (!config) {
    kernel_.violation(kArea, "makeWebView without a configuration");
    config = makeConfiguration();
  }
  auto view = std::make_shared<PhoneWebView>(*this, frame, config);
  std::string handlers;
  for (const auto& name : view->handlerNames()) {
    handlers += (handlers.empty() ? "" : ",") + name;
  }
  std::vector<TraceField> fields{
      {"frame", text::rect(frame)},
      {"inlineMediaPlayback", text::yesNo(config->allowsInlineMediaPlayback())},
      {"mediaTypesRequiringUserAction",
       std::to_string(config->mediaTypesRequiringUserActionForPlayback())},
      {"handlers", handlers.empty() ? "none" : handlers}};
  for (auto& field : backend_->viewFields()) {
    fields.push_back(std::move(field));
  }
  kernel_.log(kArea, Direction::toPlatform, "makeWebView", std::move(fields));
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

void WebEngine::scriptFinished(std::uint64_t id, platform::ScriptCompletion completion,
                               platform::ScriptResult result) {
  auto task = [this, id, completion = std::move(completion), result = std::move(result)] {
    std::vector<TraceField> fields{{"script", std::to_string(id)}};
    for (auto& field : text::scriptResult(result)) {
      fields.push_back(std::move(field));
    }
    if (!completion) {
      kernel_.log(kArea, Direction::world, "script finished (no result asked for)",
                  std::move(fields));
      return;
    }
    kernel_.log(kArea, Direction::toApp, "script result", std::move(fields));
    completion(result);
  };
  kernel_.loop().post(kernel_.whileAppLives(lifetime_.wrap(std::move(task))));
}

// ---------------------------------------------------------------------------------------------
// The outside world: network, pages.

void WebEngine::setOnline(bool online) {
  network_.online = online;
  kernel_.log(kArea, Direction::world, online ? "network is back online" : "network goes offline");
  backend_->applyNetwork(network_);
}

void WebEngine::setLatency(Duration latency) {
  network_.latency = latency;
  kernel_.log(kArea, Direction::world, "network latency", {{"latency", text::duration(latency)}});
  backend_->applyNetwork(network_);
}

void WebEngine::makeHostUnresolvable(const std::string& host) {
  network_.unresolvableHosts.insert(host);
  kernel_.log(kArea, Direction::world, "host no longer resolves", {{"host", host}});
  backend_->applyNetwork(network_);
}

void WebEngine::servePage(const PageSource& page, bool traced) {
  if (backend_->servePage(page, false) && traced) {
    kernel_.log(kArea, Direction::world, "page served", {{"url", page.url}, page.what()});
  }
}

void WebEngine::servePage(const std::string& url, DocumentFactory factory) {
  backend_->servePage(PageSource::made(url, std::move(factory)), false);
}

void WebEngine::serveRequiredPage(const PageSource& page) {
  const auto shown = urls::normalize(page.url).value_or(page.url);
  if (backend_->servePage(page, true)) {
    kernel_.log(kArea, Direction::world, "page served", {{"url", shown}, page.what()});
  }
}

DocumentFactory WebEngine::scriptedPage() {
  return [](DocumentHost&) -> std::unique_ptr<Document> { return nullptr; };
}

void WebEngine::failNextLoad(platform::Error error) {
  kernel_.log(kArea, Direction::world, "next load will fail",
              {{"domain", error.domain}, {"code", std::to_string(error.code)}});
  backend_->failNextLoad(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// The outside world: the page and the processes.

void WebEngine::tapLink(const std::string& url, LinkTarget target) {
  kernel_.log(kArea, Direction::world, "user taps link",
              {{"url", url}, {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    kernel_.log(kArea, Direction::world, "no web view");
    return;
  }
  view->backend().navigateAsPage(url, platform::NavigationType::linkActivated, target, true);
}

void WebEngine::navigate(const std::string& url, platform::NavigationType type, LinkTarget target) {
  kernel_.log(kArea, Direction::world, "page navigates",
              {TraceField::page("url", url),
               {"type", text::navigationType(type)},
               {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    kernel_.log(kArea, Direction::world, "no web view");
    return;
  }
  view->backend().navigateAsPage(url, type, target, false);
}

void WebEngine::postMessage(const std::string& handler, platform::JSONValue body,
                            platform::FrameInfo frame) {
  auto view = newestView();
  if (!view || !view->backend().showsPage()) {
    kernel_.log(kArea, Direction::world, "message dropped (no page)", {{"handler", handler}});
    return;
  }
  view->backend().postAsFrame(handler, std::move(body), frame);
}

bool WebEngine::runPageScript(const std::string& source) {
  kernel_.log(area::page, Direction::world, "page runs script",
              {TraceField::page("source", source)});
  auto view = newestView();
  if (!view || !view->backend().showsPage()) {
    kernel_.log(area::page, Direction::failure, "page script not run",
                {{"why", "no page is loaded"}});
    return false;
  }
  if (!view->backend().runPageScript(source)) {
    kernel_.log(area::page, Direction::failure, "page script not run",
                {{"why", "the page has no script of its own"}});
    return false;
  }
  return true;
}

void WebEngine::pageError(const std::string& text, bool mainFrame) {
  kernel_.log(kArea, settings_.pageErrorsFail ? Direction::failure : Direction::world,
              mainFrame ? "page error" : "subframe error", {TraceField::page("text", text)});
}

void WebEngine::terminateContentProcess() {
  kernel_.log(kArea, Direction::world, "web content process ends");
  for (auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      view->backend().endContentProcess();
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
  if (!view || !view->backend().showsPage()) {
    return std::nullopt;
  }
  return view->backend().documentURL();
}

std::optional<WebViewAppearance> WebEngine::currentWebViewAppearance() const {
  auto view = newestView();
  if (!view) {
    return std::nullopt;
  }
  return view->appearance();
}

std::shared_ptr<PhoneWebView> WebEngine::newestView() const {
  for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
    if (auto view = it->lock(); view && view->alive()) {
      return view;
    }
  }
  return nullptr;
}

}  // namespace velto::sim
