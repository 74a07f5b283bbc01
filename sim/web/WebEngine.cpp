#include "sim/web/WebEngine.h"
#include "sim/trace/EventNames.h"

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
  kernel_.requireMainThread(kArea, event::web::makeWebView);
  if (!config) {
    kernel_.violation(kArea, event::web::makeWebViewWithoutConfiguration);
    config = makeConfiguration();
  }
  auto view = std::make_shared<PhoneWebView>(*this, frame, config);
  std::string handlers;
  for (const auto& name : view->handlerNames()) {
    handlers += (handlers.empty() ? "" : ",") + name;
  }
  TraceFields fields{{"frame", text::rect(frame)},
                     {"inlineMediaPlayback", text::yesNo(config->allowsInlineMediaPlayback())},
                     {"mediaTypesRequiringUserAction",
                      std::to_string(config->mediaTypesRequiringUserActionForPlayback())},
                     {"handlers", handlers.empty() ? "none" : handlers}};
  for (auto& field : backend_->viewFields()) {
    fields.push_back(std::move(field));
  }
  kernel_.log(kArea, Direction::toPlatform, event::web::makeWebView, std::move(fields));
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
    TraceFields fields{{"script", TraceValue::number(id)}};
    for (auto& field : text::scriptResult(result)) {
      fields.push_back(std::move(field));
    }
    kernel_.log(kArea, completion ? Direction::toApp : Direction::world,
                completion ? event::web::scriptResult : event::web::scriptFinishedNoResult,
                std::move(fields));
    if (auto missing = missingGlobals_.extract(id)) {
      kernel_.topics().scriptAnswered.publish({missing.mapped()});
    }
    if (completion) {
      completion(result);
    }
  };
  kernel_.loop().post(kernel_.whileAppLives(lifetime_.wrap(std::move(task))));
}

// ---------------------------------------------------------------------------------------------
// The outside world: network, pages.

void WebEngine::setOnline(bool online) {
  network_.online = online;
  kernel_.log(kArea, Direction::world,
              online ? event::web::networkBackOnline : event::web::networkGoesOffline);
  backend_->applyNetwork(network_);
}

void WebEngine::setLatency(Duration latency) {
  network_.latency = latency;
  kernel_.log(kArea, Direction::world, event::web::networkLatency,
              {{"latency", TraceValue::duration(latency)}});
  backend_->applyNetwork(network_);
}

void WebEngine::makeHostUnresolvable(const std::string& host) {
  network_.unresolvableHosts.insert(host);
  kernel_.log(kArea, Direction::world, event::web::hostNoLongerResolves, {{"host", host}});
  backend_->applyNetwork(network_);
}

void WebEngine::servePage(const PageSource& page, bool traced) {
  if (backend_->servePage(page, false) && traced) {
    kernel_.log(kArea, Direction::world, event::web::pageServed, {{"url", page.url}, page.what()});
  }
}

void WebEngine::servePage(const std::string& url, DocumentFactory factory) {
  backend_->servePage(PageSource::made(url, std::move(factory)), false);
}

void WebEngine::serveRequiredPage(const PageSource& page) {
  const auto shown = urls::normalize(page.url).value_or(page.url);
  if (backend_->servePage(page, true)) {
    kernel_.log(kArea, Direction::world, event::web::pageServed, {{"url", shown}, page.what()});
  }
}

DocumentFactory WebEngine::scriptedPage() {
  return [](DocumentHost&) -> std::unique_ptr<Document> { return nullptr; };
}

void WebEngine::failNextLoad(platform::Error error) {
  kernel_.log(kArea, Direction::world, event::web::nextLoadWillFail,
              {{"domain", error.domain}, {"code", TraceValue::number(error.code)}});
  backend_->failNextLoad(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// The outside world: the page and the processes.

void WebEngine::tapLink(const std::string& url, LinkTarget target) {
  kernel_.log(kArea, Direction::world, event::web::userTapsLink,
              {{"url", url}, {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    kernel_.log(kArea, Direction::world, event::web::noWebView);
    return;
  }
  view->backend().navigateAsPage(url, platform::NavigationType::linkActivated, target, true);
}

void WebEngine::navigate(const std::string& url, platform::NavigationType type, LinkTarget target) {
  kernel_.log(kArea, Direction::world, event::web::pageNavigates,
              {TraceField::page("url", url),
               {"type", text::navigationType(type)},
               {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    kernel_.log(kArea, Direction::world, event::web::noWebView);
    return;
  }
  view->backend().navigateAsPage(url, type, target, false);
}

void WebEngine::postMessage(const std::string& handler, platform::JSONValue body,
                            platform::FrameInfo frame) {
  auto view = newestView();
  if (!view || !view->backend().showsPage()) {
    kernel_.log(kArea, Direction::world, event::web::messageDroppedNoPage, {{"handler", handler}});
    return;
  }
  view->backend().postAsFrame(handler, std::move(body), frame);
}

bool WebEngine::runPageScript(const std::string& source) {
  kernel_.log(area::page, Direction::world, event::page::runsScript,
              {TraceField::page("source", source)});
  auto view = newestView();
  if (!view || !view->backend().showsPage()) {
    kernel_.log(area::page, Direction::failure, event::page::scriptNotRun,
                {{"why", "no page is loaded"}});
    return false;
  }
  if (!view->backend().runPageScript(source)) {
    kernel_.log(area::page, Direction::failure, event::page::scriptNotRun,
                {{"why", "the page has no script of its own"}});
    return false;
  }
  return true;
}

void WebEngine::evaluateForTool(const std::string& expression,
                                std::function<void(PageValue)> done) {
  auto view = newestView();
  if (!view || !view->backend().showsPage()) {
    done({PageValue::Outcome::notRun, "no page is loaded"});
    return;
  }
  view->backend().evaluateForTool(
      toolEvaluationScript(expression),
      [done = std::move(done)](const ToolAnswer& answer) { done(readToolAnswer(answer)); });
}

void WebEngine::pageError(const PageError& error, bool mainFrame) {
  TraceFields fields{TraceField::page("text", error.text)};
  if (!error.stack.empty()) {
    fields.push_back(TraceField::page("stack", error.stack));
  }
  kernel_.log(kArea, settings_.pageErrorsFail ? Direction::failure : Direction::world,
              mainFrame ? event::web::pageError : event::web::subframeError, std::move(fields));
  if (settings_.pageErrorsFail && settings_.pageErrorEndsRun) {
    kernel_.endRun();
  }
}

void WebEngine::terminateContentProcess() {
  kernel_.log(kArea, Direction::world, event::web::contentProcessEnds);
  for (auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      view->backend().endContentProcess();
    }
  }
}

void WebEngine::appTerminated() {
  // Its scripts' results are never handed on.
  missingGlobals_.clear();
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
