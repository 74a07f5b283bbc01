#include "sim/web/WebEngine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;
constexpr std::string_view kWebKitErrorDomain = "WKErrorDomain";
// The older domain the engine's loader reports its own load failures in.
constexpr std::string_view kWebKitLoadErrorDomain = "WebKitErrorDomain";

// The web engine's own codes for scripts that cannot give a result.
constexpr long kWKErrorUnknown = 1;
constexpr long kWKErrorWebContentProcessTerminated = 2;
constexpr long kWKErrorWebViewInvalidated = 3;
constexpr long kWKErrorJavaScriptInvalidFrameTarget = 11;

// The loader's code for a URL no part of the engine can show.
constexpr long kWebKitErrorCannotShowURL = 101;

// URL-loading codes the engine produces itself (others come from `failNextLoad`).
constexpr long kURLErrorCancelled = -999;
constexpr long kURLErrorTimedOut = -1001;
constexpr long kURLErrorCannotFindHost = -1003;
constexpr long kURLErrorNotConnectedToInternet = -1009;

platform::Error urlError(long code, std::string description) {
  return {std::string(platform::URLErrorDomain), code, std::move(description)};
}

platform::Error webKitError(long code, std::string description) {
  return {std::string(kWebKitErrorDomain), code, std::move(description)};
}

// A request's timeout: one that is not positive is taken as the default, one too long to matter
// sets no limit.
std::optional<Duration> timeoutOf(const platform::URLRequest& request) {
  const double kDefaultSeconds = platform::URLRequest{}.timeoutInterval;
  constexpr double kNoLimitSeconds = 1e9;
  double seconds = request.timeoutInterval;
  if (std::isnan(seconds) || seconds <= 0) {
    seconds = kDefaultSeconds;
  }
  if (seconds >= kNoLimitSeconds) {
    return std::nullopt;
  }
  return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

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

// Text goes out as itself under "text", anything else as compact JSON under "body", so that a
// string holding JSON and the object it spells stay apart in the trace.
TraceField bodyField(const platform::JSONValue& body) {
  if (body.is_string()) {
    return {"text", std::string(body.get_string())};
  }
  return {"body", boost::json::serialize(body)};
}

std::vector<TraceField> resultFields(const platform::ScriptResult& result) {
  if (result.error) {
    return {{"error", text::error(*result.error)}};
  }
  if (!result.value) {
    return {{"value", "undefined"}};
  }
  if (result.value->is_string()) {
    return {{"text", std::string(result.value->get_string())}};
  }
  return {{"value", boost::json::serialize(*result.value)}};
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Host names as the resolver compares them: case and a final dot do not matter.
std::string dnsName(std::string host) {
  host = lowercase(std::move(host));
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  return host;
}

// A reference as a page writes it (relative or absolute), resolved against the page's address
// as a browser does.
std::string resolveAgainst(const std::string& text, const std::optional<std::string>& base) {
  if (!base || boost::urls::parse_uri(text)) {
    return text;
  }
  auto reference = boost::urls::parse_uri_reference(text);
  auto parsedBase = boost::urls::parse_uri(*base);
  if (!reference || !parsedBase) {
    return text;
  }
  boost::urls::url resolved;
  if (!boost::urls::resolve(*parsedBase, *reference, resolved)) {
    return text;
  }
  return std::string(resolved.buffer());
}

// The page table's key: the normalised URL without query and fragment.
std::optional<std::string> pageKey(const std::string& url) {
  auto normalized = WebEngine::normalize(url);
  if (!normalized) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(*normalized);
  boost::urls::url key(*parsed);
  key.remove_query();
  key.remove_fragment();
  return std::string(key.buffer());
}

std::string schemeOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? std::string(parsed->scheme()) : std::string();
}

bool overNetwork(const std::string& url) {
  const auto scheme = schemeOf(url);
  return scheme == "https" || scheme == "http";
}

// The URL without its fragment, and whether it had one (an empty one counts).
std::pair<std::string, bool> splitFragment(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return {url, false};
  }
  boost::urls::url bare(*parsed);
  const bool had = bare.has_fragment();
  bare.remove_fragment();
  return {std::string(bare.buffer()), had};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The page-to-app message channels of one configuration.

class WebEngine::ContentController final : public platform::UserContentController {
 public:
  explicit ContentController(Device& device) : device_(device) {}

  void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                               const std::string& name) override {
    if (!device_.requireMainThread(kArea, "addScriptMessageHandler")) {
      return;
    }
    device_.log(kArea, Direction::toPlatform, "addScriptMessageHandler", {{"name", name}});
    // The platform throws when a name is taken twice, which ends the app.
    if (handlers_.contains(name)) {
      device_.violation(kArea, "script message handler name already in use", {{"name", name}});
      return;
    }
    handlers_.emplace(name, std::move(handler));
  }

  void removeScriptMessageHandlerForName(const std::string& name) override {
    if (!device_.requireMainThread(kArea, "removeScriptMessageHandlerForName")) {
      return;
    }
    device_.log(kArea, Direction::toPlatform, "removeScriptMessageHandlerForName",
                {{"name", name}});
    handlers_.erase(name);
  }

  bool has(const std::string& name) const { return handlers_.contains(name); }

  std::shared_ptr<platform::ScriptMessageHandler> handler(const std::string& name) const {
    auto found = handlers_.find(name);
    return found == handlers_.end() ? nullptr : found->second.lock();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, handler] : handlers_) {
      out.push_back(name);
    }
    return out;
  }

 private:
  Device& device_;
  std::map<std::string, std::weak_ptr<platform::ScriptMessageHandler>> handlers_;
};

// ---------------------------------------------------------------------------------------------
// A web view.

class WebEngine::View final : public platform::WebView, public std::enable_shared_from_this<View> {
 public:
  View(WebEngine& engine, platform::Rect frame,
       std::shared_ptr<platform::WebViewConfiguration> config)
      : engine_(&engine), frame_(frame), config_(std::move(config)) {}

  ~View() override {
    if (!alive_ || engine_ == nullptr) {
      return;
    }
    if (provisional_) {
      engine_->device_.loop().cancel(provisional_->task);
    }
    engine_->unloadDocument(
        *this, webKitError(kWKErrorWebViewInvalidated, "The web view was invalidated"));
  }

  const platform::WebViewConfiguration& configuration() const override {
    usable("configuration");
    return *config_;
  }

  void setOpaque(bool opaque) override {
    if (!usable("setOpaque")) {
      return;
    }
    noteScrollView();
    opaque_ = opaque;
    log("setOpaque", {{"opaque", text::yesNo(opaque)}});
  }

  void setBackgroundColor(platform::Color color) override {
    if (!usable("setBackgroundColor")) {
      return;
    }
    noteScrollView();
    background_ = color;
    log("setBackgroundColor", {{"color", text::color(color)}});
  }

  platform::ScrollView& scrollView() override {
    if (usable("scrollView")) {
      noteScrollView();
    }
    return scrollView_;
  }

  void setTintColor(platform::Color color) override {
    if (!usable("setTintColor")) {
      return;
    }
    noteScrollView();
    tint_ = color;
    log("setTintColor", {{"color", text::color(color)}});
  }

  void setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) override {
    if (!usable("setNavigationDelegate")) {
      return;
    }
    noteScrollView();
    delegate_ = std::move(delegate);
    log("setNavigationDelegate", {{"delegate", delegate_.expired() ? "none" : "set"}});
  }

  void setAllowsBackForwardNavigationGestures(bool allows) override {
    if (!usable("setAllowsBackForwardNavigationGestures")) {
      return;
    }
    noteScrollView();
    gestures_ = allows;
    log("setAllowsBackForwardNavigationGestures", {{"allows", text::yesNo(allows)}});
  }

  void loadRequest(const platform::URLRequest& request) override {
    if (!usable("loadRequest")) {
      return;
    }
    noteScrollView();
    log("loadRequest", {{"url", request.url ? request.url->absoluteString() : "none"},
                        {"cachePolicy", text::cachePolicy(request.cachePolicy)},
                        {"timeout", fmt::format("{}s", request.timeoutInterval)}});
    if (!request.url) {
      engine_->device_.log(kArea, Direction::world, "nothing to load (no URL)");
      return;
    }
    engine_->requestNavigation(*this, request.url->absoluteString(), request,
                               platform::NavigationType::other, LinkTarget::mainFrame);
  }

  std::optional<platform::URL> URL() const override {
    usable("URL");
    return url_;
  }

  void callAsyncJavaScript(const std::string& body, const platform::ScriptArguments& arguments,
                           std::optional<platform::FrameInfo> frame, platform::ContentWorld world,
                           platform::ScriptCompletion completion) override {
    if (!usable("callAsyncJavaScript")) {
      return;
    }
    noteScrollView();
    std::vector<TraceField> fields{{"body", body}};
    for (const auto& [name, value] : arguments) {
      // A push token is a secret of the device: the timeline shows only its start.
      fields.push_back({name, name == "token" ? Trace::shortToken(value) : value});
    }
    if (frame && !frame->isMainFrame) {
      fields.push_back({"frame", "subframe"});
    }
    if (world == platform::ContentWorld::defaultClient) {
      fields.push_back({"world", "defaultClient"});
    }
    engine_->runScript(*this, true, body, arguments, frame, std::move(fields),
                       std::move(completion));
  }

  void evaluateJavaScript(const std::string& script,
                          platform::ScriptCompletion completion) override {
    if (!usable("evaluateJavaScript")) {
      return;
    }
    noteScrollView();
    engine_->runScript(*this, false, script, {}, std::nullopt, {{"source", script}},
                       std::move(completion));
  }

  // The engine's side.

  // Alive, on a living engine, and called on the main thread (a violation otherwise).
  bool usable(std::string_view operation) const {
    return alive_ && engine_ != nullptr && engine_->device_.requireMainThread(kArea, operation);
  }

  void log(std::string event, std::vector<TraceField> fields) {
    engine_->device_.log(kArea, Direction::toPlatform, std::move(event), std::move(fields));
  }

  // The scroll view is a plain object the engine cannot intercept; a colour the app gave it is
  // traced at the app's next call on this web view, which is in the same task.
  void noteScrollView() {
    const auto& color = scrollView_.backgroundColor();
    if (color && color != tracedScrollColor_) {
      tracedScrollColor_ = color;
      log("scrollView setBackgroundColor", {{"color", text::color(*color)}});
    }
  }

  ContentController* contentController() const {
    return dynamic_cast<ContentController*>(&config_->userContentController());
  }

  platform::FrameInfo mainFrame() const;

  WebViewAppearance appearance() const {
    return WebViewAppearance{
        frame_,   opaque_, background_, scrollView_.backgroundColor(), tint_, !delegate_.expired(),
        gestures_};
  }

  struct Provisional {
    platform::Navigation id = 0;
    std::string url;
    RunLoop::TaskId task = 0;
    // It ends at its request's timeout, before the network answers.
    bool timesOut = false;
  };

  WebEngine* engine_;
  platform::Rect frame_;
  std::shared_ptr<platform::WebViewConfiguration> config_;
  platform::ScrollView scrollView_;
  std::optional<platform::Color> tracedScrollColor_;
  bool opaque_ = true;
  std::optional<platform::Color> background_;
  std::optional<platform::Color> tint_;
  bool gestures_ = false;
  std::weak_ptr<platform::NavigationDelegate> delegate_;
  // The committed URL; it stays when the content process ends.
  std::optional<platform::URL> url_;
  std::shared_ptr<DocHost> doc_;
  // The main frame's navigation between its start and its commit or failure.
  std::optional<Provisional> provisional_;
  bool processEnded_ = false;
  bool alive_ = true;
};

// ---------------------------------------------------------------------------------------------
// What one committed document sees of its web view. Its timers and pending scripts die with it.

class WebEngine::DocHost final : public DocumentHost, public std::enable_shared_from_this<DocHost> {
 public:
  DocHost(WebEngine& engine, View& view, std::string url)
      : engine_(engine),
        view_(view),
        url_(std::move(url)),
        parsed_(*platform::URL::fromString(url_)) {}

  ~DocHost() override { unload(std::nullopt); }

  platform::URL url() const override { return parsed_; }

  platform::SecurityOrigin origin() const override {
    auto host = parsed_.host();
    if (!host) {
      return {};
    }
    // Normalised URLs carry no default port, so an absent port is the default one.
    return {parsed_.scheme().value_or(""), *host, parsed_.port().value_or(0)};
  }

  std::vector<std::string> messageHandlerNames() const override {
    auto* controller = view_.contentController();
    return controller ? controller->names() : std::vector<std::string>{};
  }

  void postMessage(const std::string& name, platform::JSONValue body,
                   std::optional<platform::FrameInfo> frame) override {
    if (unloaded_) {
      return;
    }
    engine_.sendMessage(view_, name, std::move(body),
                        frame.value_or(platform::FrameInfo{true, origin()}));
  }

  void navigate(const std::string& url, platform::NavigationType type) override {
    if (unloaded_) {
      return;
    }
    engine_.device_.log(kArea, Direction::world, "page navigates",
                        {{"url", url}, {"type", text::navigationType(type)}, {"target", "main"}});
    engine_.navigateFromPage(view_, url, type, LinkTarget::mainFrame);
  }

  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override {
    if (unloaded_) {
      return 0;
    }
    const auto id = nextTimer_++;
    auto task = engine_.device_.loop().schedule(delay, [weak = weak_from_this(), id] {
      auto host = weak.lock();
      if (!host || host->unloaded_) {
        return;
      }
      auto found = host->timers_.find(id);
      if (found == host->timers_.end()) {
        return;
      }
      auto fire = std::move(found->second.callback);
      host->timers_.erase(found);
      fire();
    });
    // The callback stays here, not in the run loop, so that it goes before the document does.
    timers_.emplace(id, Timer{task, std::move(callback)});
    return id;
  }

  void clearTimeout(std::uint64_t id) override {
    auto found = timers_.find(id);
    if (found == timers_.end()) {
      return;
    }
    engine_.device_.loop().cancel(found->second.task);
    timers_.erase(found);
  }

  void log(const std::string& text) override {
    engine_.device_.log(kArea, Direction::world, "page console", {{"text", text}});
  }

  std::uint64_t randomSeed() override { return engine_.device_.random(area::page)(); }

  // A same-document navigation moved the document to another fragment of its address.
  void moveTo(std::string url) {
    parsed_ = *platform::URL::fromString(url);
    url_ = std::move(url);
  }

  // Makes the document and starts it.
  void load(const DocumentFactory& factory);

  void run(std::uint64_t script, bool async, const std::string& body,
           const platform::ScriptArguments& arguments, platform::ScriptCompletion completion) {
    pending_.emplace(script, std::move(completion));
    auto complete = [weak = weak_from_this(), script](const platform::ScriptResult& result) {
      if (auto host = weak.lock()) {
        host->finish(script, result);
      }
    };
    engine_.runningScript_ = script;
    if (async) {
      document_->callAsyncJavaScript(body, arguments, std::move(complete));
    } else {
      document_->evaluateJavaScript(body, std::move(complete));
    }
    engine_.runningScript_ = 0;
  }

  // Drops the document. Its pending scripts complete with `failPending` when given and the
  // engine is set to do so; otherwise they never complete.
  void unload(std::optional<platform::Error> failPending) {
    if (unloaded_) {
      return;
    }
    unloaded_ = true;
    auto timers = std::move(timers_);
    timers_.clear();
    for (const auto& [id, timer] : timers) {
      engine_.device_.loop().cancel(timer.task);
    }
    timers.clear();
    document_.reset();
    auto pending = std::move(pending_);
    pending_.clear();
    if (!failPending || !engine_.settings_.failPendingScriptsOnUnload) {
      return;
    }
    for (auto& [script, completion] : pending) {
      engine_.deliverScriptResult(script, std::move(completion),
                                  platform::ScriptResult{failPending, std::nullopt});
    }
  }

  const std::string& urlText() const { return url_; }
  bool runPageScript(const std::string& source) {
    return document_ && document_->runPageScript(source);
  }
  WebEngine& engine() { return engine_; }

 private:
  struct Timer {
    RunLoop::TaskId task = 0;
    std::function<void()> callback;
  };

  // A document completes each script once; a second completion is its own bug and is ignored.
  void finish(std::uint64_t script, const platform::ScriptResult& result) {
    if (unloaded_) {
      return;
    }
    auto found = pending_.find(script);
    if (found == pending_.end()) {
      return;
    }
    auto completion = std::move(found->second);
    pending_.erase(found);
    engine_.deliverScriptResult(script, std::move(completion), result);
  }

  WebEngine& engine_;
  View& view_;
  std::string url_;
  platform::URL parsed_;
  std::unique_ptr<Document> document_;
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t nextTimer_ = 1;
  std::map<std::uint64_t, platform::ScriptCompletion> pending_;
  bool unloaded_ = false;
};

platform::FrameInfo WebEngine::View::mainFrame() const {
  return platform::FrameInfo{true, doc_ ? doc_->origin() : platform::SecurityOrigin{}};
}

// ---------------------------------------------------------------------------------------------
// A document without script of its own: it records what the app runs and answers as told.

class WebEngine::ScriptedDocument final : public Document {
 public:
  explicit ScriptedDocument(DocumentHost& host)
      : host_(host), owner_(dynamic_cast<DocHost*>(&host)) {}

  ~ScriptedDocument() override {
    if (owner_ == nullptr) {
      return;
    }
    for (auto id : held_) {
      owner_->engine().heldScripts_.erase(id);
    }
  }

  void callAsyncJavaScript(const std::string& body, const platform::ScriptArguments& arguments,
                           platform::ScriptCompletion complete) override {
    run(true, body, arguments, std::move(complete));
  }

  void evaluateJavaScript(const std::string& script, platform::ScriptCompletion complete) override {
    run(false, script, {}, std::move(complete));
  }

 private:
  static platform::ScriptResult defaultAnswer(bool async) {
    if (async) {
      return platform::ScriptResult{std::nullopt, platform::JSONValue(true)};
    }
    return platform::ScriptResult{};
  }

  void run(bool async, const std::string& body, const platform::ScriptArguments& arguments,
           platform::ScriptCompletion complete) {
    ScriptCall call{0, async, body, arguments, host_.url().absoluteString(), false};
    std::optional<platform::ScriptResult> answer;
    Duration latency = WebEngineSettings{}.scriptLatency;
    if (owner_ == nullptr) {
      // On a host that is not the engine's there is nowhere to record the call.
      answer = defaultAnswer(async);
    } else {
      auto& engine = owner_->engine();
      call.id = engine.runningScript_ != 0 ? engine.runningScript_ : engine.nextScript_++;
      engine.scriptCalls_.push_back(call);
      // A copy, so that an answer function may replace itself.
      auto answerFor = engine.scriptAnswer_;
      answer = answerFor ? answerFor(call) : defaultAnswer(async);
      if (!answer) {
        engine.heldScripts_[call.id] = std::move(complete);
        held_.push_back(call.id);
        return;
      }
      latency = engine.settings_.scriptLatency;
    }
    // A timer of the document's, so that an answer still on its way dies with the document.
    host_.setTimeout(latency, [this, id = call.id, result = *answer, complete] {
      if (owner_ != nullptr) {
        owner_->engine().markAnswered(id);
      }
      complete(result);
    });
  }

  DocumentHost& host_;
  DocHost* owner_;
  std::vector<std::uint64_t> held_;
};

void WebEngine::DocHost::load(const DocumentFactory& factory) {
  document_ = factory ? factory(*this) : nullptr;
  if (!document_) {
    document_ = std::make_unique<ScriptedDocument>(*this);
  }
  document_->start();
}

// ---------------------------------------------------------------------------------------------
// The engine.

WebEngine::WebEngine(Device& device) : device_(device) {}

WebEngine::~WebEngine() {
  lifetime_.reset();
  for (auto& weak : views_) {
    if (auto view = weak.lock()) {
      if (view->provisional_) {
        device_.loop().cancel(view->provisional_->task);
        view->provisional_.reset();
      }
      unloadDocument(*view, std::nullopt);
      view->alive_ = false;
      view->engine_ = nullptr;
    }
  }
}

std::shared_ptr<platform::WebViewConfiguration> WebEngine::makeConfiguration() {
  device_.requireMainThread(kArea, "makeWebViewConfiguration");
  return std::make_shared<platform::WebViewConfiguration>(
      std::make_shared<ContentController>(device_));
}

std::shared_ptr<platform::WebView> WebEngine::makeWebView(
    platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config) {
  device_.requireMainThread(kArea, "makeWebView");
  if (!config) {
    device_.violation(kArea, "makeWebView without a configuration");
    config = makeConfiguration();
  }
  auto view = std::make_shared<View>(*this, frame, std::move(config));
  std::string handlers;
  if (auto* controller = view->contentController()) {
    for (const auto& name : controller->names()) {
      handlers += (handlers.empty() ? "" : ",") + name;
    }
  }
  device_.log(kArea, Direction::toPlatform, "makeWebView",
              {{"frame", text::rect(frame)},
               {"inlineMediaPlayback", text::yesNo(view->config_->allowsInlineMediaPlayback())},
               {"mediaTypesRequiringUserAction",
                std::to_string(view->config_->mediaTypesRequiringUserActionForPlayback())},
               {"handlers", handlers.empty() ? "none" : handlers}});
  std::erase_if(views_, [](const auto& weak) { return weak.expired(); });
  views_.push_back(view);
  return view;
}

std::optional<std::string> WebEngine::normalize(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::nullopt;
  }
  boost::urls::url out(*parsed);
  out.normalize_scheme();
  const bool special =
      out.scheme_id() == boost::urls::scheme::http || out.scheme_id() == boost::urls::scheme::https;
  if (out.has_authority()) {
    out.normalize_authority();
    if (out.has_port()) {
      const auto defaultPort = boost::urls::default_port(out.scheme_id());
      const bool empty = out.port().empty();
      // Read the digits ourselves: the parsed number wraps beyond 16 bits.
      const auto digits = out.port();
      const auto significant = digits.find_first_not_of('0');
      if (!empty && significant != boost::urls::string_view::npos &&
          (digits.size() - significant > 5 || std::stoul(std::string(digits)) > 65535)) {
        return std::nullopt;  // beyond 16 bits: no browser takes it
      }
      if (empty || (defaultPort != 0 && out.port_number() == defaultPort)) {
        out.remove_port();
      }
    }
    if (special && out.path().empty()) {
      out.set_path_absolute(true);
    }
  }
  return std::string(out.buffer());
}

void WebEngine::servePage(const std::string& url, DocumentFactory factory) {
  pages_[pageKey(url).value_or(url)] = std::move(factory);
}

void WebEngine::servePage(const std::string& url, DocumentFactory factory, const TraceField& what) {
  servePage(url, std::move(factory));
  device_.log(kArea, Direction::world, "page served", {{"url", url}, what});
}

void WebEngine::setOnline(bool online) {
  network_.online = online;
  device_.log(kArea, Direction::world, online ? "network is back online" : "network goes offline");
}

void WebEngine::setLatency(Duration latency) {
  network_.latency = latency;
  device_.log(kArea, Direction::world, "network latency", {{"latency", text::duration(latency)}});
}

void WebEngine::makeHostUnresolvable(const std::string& host) {
  network_.unresolvableHosts.insert(host);
  device_.log(kArea, Direction::world, "host no longer resolves", {{"host", host}});
}

void WebEngine::setScriptAnswer(ScriptAnswer answer) {
  scriptAnswer_ = std::move(answer);
}

DocumentFactory WebEngine::scriptedPage() {
  return [](DocumentHost& host) -> std::unique_ptr<Document> {
    return std::make_unique<ScriptedDocument>(host);
  };
}

bool WebEngine::answerScriptCall(std::uint64_t id, const platform::ScriptResult& result) {
  auto found = heldScripts_.find(id);
  if (found == heldScripts_.end()) {
    return false;
  }
  auto complete = std::move(found->second);
  heldScripts_.erase(found);
  markAnswered(id);
  complete(result);
  return true;
}

void WebEngine::markAnswered(std::uint64_t id) {
  auto found = std::find_if(scriptCalls_.begin(), scriptCalls_.end(),
                            [id](const ScriptCall& call) { return call.id == id; });
  if (found != scriptCalls_.end()) {
    found->answered = true;
  }
}

void WebEngine::failNextLoad(platform::Error error) {
  device_.log(kArea, Direction::world, "next load will fail",
              {{"domain", error.domain}, {"code", std::to_string(error.code)}});
  failNext_ = std::move(error);
}

void WebEngine::tapLink(const std::string& url, LinkTarget target) {
  device_.log(kArea, Direction::world, "user taps link",
              {{"url", url}, {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    device_.log(kArea, Direction::world, "no web view");
    return;
  }
  navigateFromPage(*view, url, platform::NavigationType::linkActivated, target);
}

void WebEngine::navigate(const std::string& url, platform::NavigationType type, LinkTarget target) {
  device_.log(kArea, Direction::world, "page navigates",
              {{"url", url}, {"type", text::navigationType(type)}, {"target", targetText(target)}});
  auto view = newestView();
  if (!view) {
    device_.log(kArea, Direction::world, "no web view");
    return;
  }
  navigateFromPage(*view, url, type, target);
}

void WebEngine::postMessage(const std::string& handler, platform::JSONValue body,
                            platform::FrameInfo frame) {
  auto view = newestView();
  if (!view || !view->doc_) {
    device_.log(kArea, Direction::world, "message dropped (no page)", {{"handler", handler}});
    return;
  }
  sendMessage(*view, handler, std::move(body), frame);
}

void WebEngine::terminateContentProcess() {
  device_.log(kArea, Direction::world, "web content process ends");
  for (auto& weak : views_) {
    auto view = weak.lock();
    // A view that neither shows nor loads a page has no content process to lose.
    if (!view || !view->alive_ || (!view->doc_ && !view->provisional_)) {
      continue;
    }
    if (view->provisional_) {
      device_.loop().cancel(view->provisional_->task);
      device_.log(kArea, Direction::world, "navigation abandoned",
                  {{"navigation", std::to_string(view->provisional_->id)},
                   {"url", view->provisional_->url}});
      view->provisional_.reset();
    }
    unloadDocument(
        *view, webKitError(kWKErrorWebContentProcessTerminated, "The web content process ended"));
    view->processEnded_ = true;
    postToDelegate(*view, "webViewWebContentProcessDidTerminate", {},
                   [](platform::NavigationDelegate& delegate, platform::WebView& webView) {
                     delegate.webViewWebContentProcessDidTerminate(webView);
                   });
  }
}

std::shared_ptr<platform::WebView> WebEngine::currentWebView() const {
  return newestView();
}

bool WebEngine::runPageScript(const std::string& source) {
  device_.log(area::page, Direction::world, "page runs script", {{"source", source}});
  auto view = newestView();
  if (!view || !view->doc_) {
    device_.log(area::page, Direction::world, "page script not run",
                {{"why", "no page is loaded"}});
    return false;
  }
  if (!view->doc_->runPageScript(source)) {
    device_.log(area::page, Direction::world, "page script not run",
                {{"why", "the page has no script of its own"}});
    return false;
  }
  return true;
}

std::optional<std::string> WebEngine::currentDocumentURL() const {
  auto view = newestView();
  if (!view || !view->doc_) {
    return std::nullopt;
  }
  return view->doc_->urlText();
}

std::optional<WebViewAppearance> WebEngine::currentWebViewAppearance() const {
  auto view = newestView();
  if (!view) {
    return std::nullopt;
  }
  return view->appearance();
}

void WebEngine::appTerminated() {
  ++appEpoch_;
  for (auto& weak : views_) {
    auto view = weak.lock();
    if (!view) {
      continue;
    }
    if (view->provisional_) {
      device_.loop().cancel(view->provisional_->task);
      view->provisional_.reset();
    }
    unloadDocument(*view, std::nullopt);
    view->delegate_.reset();
    view->alive_ = false;
    view->engine_ = nullptr;
  }
  views_.clear();
  appEnding_ = false;
}

std::shared_ptr<WebEngine::View> WebEngine::newestView() const {
  for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
    if (auto view = it->lock(); view && view->alive_) {
      return view;
    }
  }
  return nullptr;
}

void WebEngine::navigateFromPage(View& view, const std::string& url, platform::NavigationType type,
                                 LinkTarget target) {
  std::optional<std::string> base;
  if (view.doc_) {
    base = view.doc_->urlText();
  } else if (view.url_) {
    base = view.url_->absoluteString();
  }
  requestNavigation(view, resolveAgainst(url, base), platform::URLRequest{}, type, target);
}

struct WebEngine::PendingNavigation {
  // Normalised; absent when the text is no absolute URL.
  std::optional<std::string> url;
  platform::NavigationType type = platform::NavigationType::other;
  LinkTarget target = LinkTarget::mainFrame;
  // Absent: no limit.
  std::optional<Duration> timeout;
};

// The platform checks that every decision handler is called: one released uncalled raises an
// exception in the app, so the engine reports it as a broken rule. The check is made when the
// last copy of the handler goes, on the thread that drops it.
struct WebEngine::Decision {
  Decision(WebEngine& owner, PendingNavigation pending)
      : engine(&owner),
        lifetime(owner.lifetime_),
        epoch(owner.appEpoch_),
        navigation(std::move(pending)) {}
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;

  ~Decision() {
    // Nothing is owed once the engine, or the app process that got the handler, is gone or going.
    if (called || lifetime.expired() || epoch != engine->appEpoch_ || engine->appEnding_ ||
        !engine->device_.appRunning()) {
      return;
    }
    engine->device_.violation(kArea, "decision handler released without being called",
                              {{"url", navigation.url.value_or("none")}});
  }

  WebEngine* engine;
  std::weak_ptr<int> lifetime;
  std::uint64_t epoch;
  PendingNavigation navigation;
  // Called at all, even too late or from the wrong thread: that is judged where it happens.
  bool called = false;
  bool decided = false;
};

void WebEngine::requestNavigation(View& view, const std::string& url, platform::URLRequest request,
                                  platform::NavigationType type, LinkTarget target) {
  const auto normalized = normalize(url);
  platform::NavigationAction action;
  action.request = std::move(request);
  action.request.url = normalized ? platform::URL::fromString(*normalized) : std::nullopt;
  action.navigationType = type;
  platform::FrameInfo frame = view.mainFrame();
  if (target == LinkTarget::subframe) {
    // The link sits in the subframe it navigates; its page is taken to share the main origin.
    frame.isMainFrame = false;
  }
  action.sourceFrame = frame;
  if (target != LinkTarget::newWindow) {
    action.targetFrame = frame;
  }
  PendingNavigation pending{normalized, type, target, timeoutOf(action.request)};
  // The policy question is a task of its own, never asked inside the call that started it.
  device_.loop().post([this, weak = view.weak_from_this(), epoch = appEpoch_, action,
                       pending = std::move(pending)] {
    auto v = weak.lock();
    if (!v || !v->alive_ || epoch != appEpoch_) {
      return;
    }
    std::vector<TraceField> fields{{"url", pending.url.value_or("none")},
                                   {"type", text::navigationType(pending.type)},
                                   {"target", targetText(pending.target)}};
    auto delegate = v->delegate_.lock();
    if (!delegate) {
      device_.log(kArea, Direction::world, "allowed (no navigation delegate)", fields);
      applyDecision(*v, pending, platform::NavigationActionPolicy::allow);
      return;
    }
    device_.log(kArea, Direction::toApp, "decidePolicyForNavigationAction", fields);
    auto decision = std::make_shared<Decision>(*this, pending);
    std::weak_ptr<View> handlerView = v;
    delegate->decidePolicyForNavigationAction(
        *v, action, [handlerView, decision](platform::NavigationActionPolicy policy) {
          decision->called = true;
          auto shown = handlerView.lock();
          if (!shown || shown->engine_ == nullptr) {
            return;
          }
          shown->engine_->decide(*shown, *decision, policy);
        });
  });
}

void WebEngine::decide(View& view, Decision& decision, platform::NavigationActionPolicy policy) {
  if (!view.alive_ || !device_.requireMainThread(kArea, "decisionHandler")) {
    return;
  }
  std::vector<TraceField> fields{{"url", decision.navigation.url.value_or("none")}};
  if (decision.decided) {
    device_.violation(kArea, "decision handler called twice", std::move(fields));
    return;
  }
  decision.decided = true;
  const bool allow = policy == platform::NavigationActionPolicy::allow;
  device_.log(kArea, Direction::toPlatform, allow ? "decision allow" : "decision cancel",
              std::move(fields));
  applyDecision(view, decision.navigation, policy);
}

void WebEngine::applyDecision(View& view, const PendingNavigation& navigation,
                              platform::NavigationActionPolicy policy) {
  // A cancelled navigation simply does not happen; nothing reports it as a failure.
  if (policy != platform::NavigationActionPolicy::allow) {
    return;
  }
  if (!navigation.url) {
    device_.log(kArea, Direction::world, "nothing to load (no URL)");
    return;
  }
  const auto& url = *navigation.url;
  switch (navigation.target) {
    case LinkTarget::mainFrame:
      if (isSameDocument(view, navigation)) {
        navigateWithinDocument(view, url);
      } else {
        beginMainNavigation(view, url, navigation.timeout);
      }
      break;
    case LinkTarget::subframe:
      loadSubframe(view, url, navigation.timeout);
      break;
    case LinkTarget::newWindow:
      device_.log(kArea, Direction::world, "new window not opened (no UI delegate)",
                  {{"url", url}});
      break;
  }
}

bool WebEngine::isSameDocument(const View& view, const PendingNavigation& navigation) const {
  // As a browser does: only an address with a fragment, the document's own otherwise, scrolls
  // within the document; a reload and an address without a fragment load anew.
  if (!view.doc_ || !navigation.url || navigation.type == platform::NavigationType::reload) {
    return false;
  }
  const auto [target, hasFragment] = splitFragment(*navigation.url);
  return hasFragment && target == splitFragment(view.doc_->urlText()).first;
}

void WebEngine::navigateWithinDocument(View& view, const std::string& url) {
  // A load of another document still in progress gives way, as to any navigation.
  cancelProvisional(view);
  view.doc_->moveTo(url);
  view.url_ = platform::URL::fromString(url);
  device_.log(kArea, Direction::world, "same-document navigation", {{"url", url}});
}

void WebEngine::cancelProvisional(View& view) {
  if (!view.provisional_) {
    return;
  }
  auto old = *view.provisional_;
  view.provisional_.reset();
  device_.loop().cancel(old.task);
  postToDelegate(view, "didFailProvisionalNavigation",
                 {{"navigation", std::to_string(old.id)},
                  {"url", old.url},
                  {"domain", std::string(platform::URLErrorDomain)},
                  {"code", std::to_string(kURLErrorCancelled)}},
                 [id = old.id](platform::NavigationDelegate& delegate, platform::WebView& web) {
                   delegate.didFailProvisionalNavigation(web, id,
                                                         urlError(kURLErrorCancelled, "cancelled"));
                 });
}

void WebEngine::beginMainNavigation(View& view, const std::string& url,
                                    std::optional<Duration> timeout) {
  // A main-frame navigation replaces one still in progress, which fails as cancelled.
  cancelProvisional(view);
  const auto id = nextNavigation_++;
  postToDelegate(view, "didStartProvisionalNavigation",
                 {{"navigation", std::to_string(id)}, {"url", url}},
                 [id](platform::NavigationDelegate& delegate, platform::WebView& web) {
                   delegate.didStartProvisionalNavigation(web, id);
                 });
  const auto [wait, timesOut] = loadTime(url, timeout);
  // Scheduled after the start was posted, so that the start comes first even with no latency.
  const auto task = device_.loop().schedule(wait, [this, weak = view.weak_from_this(), id] {
    if (auto v = weak.lock(); v && v->alive_) {
      finishMainNavigation(*v, id);
    }
  });
  view.provisional_ = View::Provisional{id, url, task, timesOut};
}

void WebEngine::finishMainNavigation(View& view, platform::Navigation navigation) {
  if (!view.provisional_ || view.provisional_->id != navigation) {
    return;
  }
  const auto url = view.provisional_->url;
  const bool timedOut = view.provisional_->timesOut;
  view.provisional_.reset();
  if (auto error = loadError(url, timedOut)) {
    tellDelegate(view, "didFailProvisionalNavigation",
                 {{"navigation", std::to_string(navigation)},
                  {"url", url},
                  {"domain", error->domain},
                  {"code", std::to_string(error->code)}},
                 [navigation, error = *error](platform::NavigationDelegate& delegate,
                                              platform::WebView& web) {
                   delegate.didFailProvisionalNavigation(web, navigation, error);
                 });
    return;
  }
  commit(view, url);
}

void WebEngine::loadSubframe(View& view, const std::string& url, std::optional<Duration> timeout) {
  const auto [wait, timesOut] = loadTime(url, timeout);
  device_.loop().schedule(wait, [this, weak = view.weak_from_this(), url, timedOut = timesOut] {
    auto v = weak.lock();
    if (!v || !v->alive_) {
      return;
    }
    // The app hears nothing of a subframe's load.
    if (auto error = loadError(url, timedOut)) {
      device_.log(kArea, Direction::world, "subframe load failed",
                  {{"url", url}, {"domain", error->domain}, {"code", std::to_string(error->code)}});
      return;
    }
    device_.log(kArea, Direction::world, "page loaded in a subframe", {{"url", url}});
  });
}

std::pair<Duration, bool> WebEngine::loadTime(const std::string& url,
                                              std::optional<Duration> timeout) const {
  // Only a load that waits for the network can outlast its request's timeout.
  if (overNetwork(url) && timeout && network_.latency > *timeout) {
    return {*timeout, true};
  }
  return {network_.latency, false};
}

std::optional<platform::Error> WebEngine::loadError(const std::string& url, bool timedOut) {
  const auto scheme = schemeOf(url);
  // These load without the network.
  if (scheme == "about" || scheme == "data") {
    return std::nullopt;
  }
  // Nothing in the engine shows any other scheme. The loader says so in its own domain: this is
  // no failure of the network, and nothing to retry.
  if (!overNetwork(url)) {
    return platform::Error{std::string(kWebKitLoadErrorDomain), kWebKitErrorCannotShowURL,
                           "The URL can't be shown"};
  }
  if (!network_.online) {
    return urlError(kURLErrorNotConnectedToInternet,
                    "The Internet connection appears to be offline.");
  }
  const auto host = dnsName(platform::URL::fromString(url)->host().value_or(""));
  for (const auto& unresolvable : network_.unresolvableHosts) {
    if (dnsName(unresolvable) == host) {
      return urlError(kURLErrorCannotFindHost,
                      "A server with the specified hostname could not be found.");
    }
  }
  // No answer came in time; an injected failure waits for a load that gets one.
  if (timedOut) {
    return urlError(kURLErrorTimedOut, "The request timed out.");
  }
  if (failNext_) {
    auto error = std::move(*failNext_);
    failNext_.reset();
    return error;
  }
  return std::nullopt;
}

void WebEngine::commit(View& view, const std::string& url) {
  unloadDocument(view, webKitError(kWKErrorUnknown, "The document was unloaded"));
  view.url_ = platform::URL::fromString(url);
  view.processEnded_ = false;
  const auto key = pageKey(url);
  const auto found = key ? pages_.find(*key) : pages_.end();
  const bool served = found != pages_.end();
  DocumentFactory factory = served ? found->second : scriptedPage();
  device_.log(kArea, Direction::world, "page loaded",
              {{"url", url}, {"page", served ? "served" : "scripted"}});
  auto host = std::make_shared<DocHost>(*this, view, url);
  view.doc_ = host;
  host->load(factory);
}

void WebEngine::unloadDocument(View& view, std::optional<platform::Error> failPending) {
  auto host = std::move(view.doc_);
  view.doc_.reset();
  if (host) {
    host->unload(std::move(failPending));
  }
}

void WebEngine::sendMessage(View& view, const std::string& name, platform::JSONValue body,
                            const platform::FrameInfo& frame) {
  device_.log(kArea, Direction::world, "page posts message",
              {{"handler", name},
               {"frame", frame.isMainFrame ? "main" : "subframe"},
               {"origin", text::origin(frame.securityOrigin)},
               bodyField(body)});
  auto* controller = view.contentController();
  if (controller == nullptr || !controller->has(name)) {
    device_.log(kArea, Direction::world, "message dropped (no handler)", {{"handler", name}});
    return;
  }
  platform::ScriptMessage message{name, std::move(body), frame};
  device_.loop().post([this, weak = view.weak_from_this(), epoch = appEpoch_, message] {
    auto v = weak.lock();
    if (!v || !v->alive_ || epoch != appEpoch_) {
      return;
    }
    auto* channels = v->contentController();
    auto handler = channels ? channels->handler(message.name) : nullptr;
    if (!handler) {
      device_.log(kArea, Direction::world, "message dropped (no handler)",
                  {{"handler", message.name}});
      return;
    }
    device_.log(kArea, Direction::toApp, "didReceiveScriptMessage", {{"handler", message.name}});
    handler->didReceiveScriptMessage(*channels, message);
  });
}

void WebEngine::runScript(View& view, bool async, const std::string& body,
                          const platform::ScriptArguments& arguments,
                          std::optional<platform::FrameInfo> frame, std::vector<TraceField> fields,
                          platform::ScriptCompletion completion) {
  const auto id = nextScript_++;
  fields.push_back({"script", std::to_string(id)});
  device_.log(kArea, Direction::toPlatform, async ? "callAsyncJavaScript" : "evaluateJavaScript",
              std::move(fields));
  // Frames other than the main one are not modelled, so no script can reach them.
  if (frame && !frame->isMainFrame) {
    deliverScriptResult(
        id, std::move(completion),
        {webKitError(kWKErrorJavaScriptInvalidFrameTarget,
                     "JavaScript execution targeted a frame that could not be found"),
         std::nullopt});
    return;
  }
  if (!view.doc_) {
    deliverScriptResult(id, std::move(completion),
                        {view.processEnded_ ? webKitError(kWKErrorWebContentProcessTerminated,
                                                          "The web content process ended")
                                            : webKitError(kWKErrorUnknown, "No document is loaded"),
                         std::nullopt});
    return;
  }
  auto host = view.doc_;
  host->run(id, async, body, arguments, std::move(completion));
}

void WebEngine::deliverScriptResult(std::uint64_t script, platform::ScriptCompletion completion,
                                    platform::ScriptResult result) {
  device_.loop().post([this, epoch = appEpoch_, script, completion = std::move(completion),
                       result = std::move(result)] {
    if (epoch != appEpoch_) {
      return;
    }
    std::vector<TraceField> fields{{"script", std::to_string(script)}};
    for (auto& field : resultFields(result)) {
      fields.push_back(std::move(field));
    }
    if (!completion) {
      device_.log(kArea, Direction::world, "script finished (no result asked for)",
                  std::move(fields));
      return;
    }
    device_.log(kArea, Direction::toApp, "script result", std::move(fields));
    completion(result);
  });
}

void WebEngine::tellDelegate(View& view, std::string event, std::vector<TraceField> fields,
                             const DelegateCall& call) {
  auto delegate = view.delegate_.lock();
  if (!delegate) {
    device_.log(kArea, Direction::world, event + " (no navigation delegate)", std::move(fields));
    return;
  }
  device_.log(kArea, Direction::toApp, std::move(event), std::move(fields));
  call(*delegate, view);
}

void WebEngine::postToDelegate(View& view, std::string event, std::vector<TraceField> fields,
                               DelegateCall call) {
  device_.loop().post([this, weak = view.weak_from_this(), epoch = appEpoch_,
                       event = std::move(event), fields = std::move(fields),
                       call = std::move(call)] {
    auto v = weak.lock();
    if (!v || !v->alive_ || epoch != appEpoch_) {
      return;
    }
    tellDelegate(*v, event, fields, call);
  });
}

}  // namespace velto::sim
