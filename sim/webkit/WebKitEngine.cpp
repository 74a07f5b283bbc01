#include "sim/webkit/WebKitEngine.h"
#include "sim/trace/EventNames.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "sim/trace/TraceText.h"
#include "sim/web/Errors.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/Content.h"
#include "sim/webkit/Display.h"
#include "sim/webkit/RealWebView.h"

namespace velto::sim::webkit {

namespace {

constexpr std::string_view kArea = area::web;
constexpr const char* kExtensionFile = "libvelto-webkit-extension.so";

// "https://HOST" (a trailing slash allowed): the host; empty when it is not an origin.
std::string originHost(const std::string& origin) {
  auto url = platform::URL::fromString(origin);
  // servePage passes whole page URLs through here, so only the scheme and host are tested and a
  // path does not make the result empty.
  if (!url || !url->host() || (url->scheme() != "https" && url->scheme() != "http")) {
    return {};
  }
  return *url->host();
}

std::optional<std::string> upstreamOf(const std::string& what) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!what.starts_with(prefix)) {
    return std::nullopt;
  }
  auto authority = what.substr(7);
  if (const auto slash = authority.find('/'); slash != std::string::npos) {
    authority.resize(slash);
  }
  return authority;
}

// What lives as long as the tool: one web context (so one network process) and the proxy. Each
// run's engine takes them over as it starts. Never freed: WebKit's processes end with the tool.
struct SharedWeb {
  Proxy proxy;
  WebKitWebContext* context = nullptr;
  // Why the proxy cannot run; empty when it runs.
  std::string error;
  // The engine of the run under way, whose handler names and time a new web process gets.
  WebKitEngine* current = nullptr;
  bool used = false;
};

// A new web process gets the handler names of the run and the phone's time, (asd).
void initializeExtensions(WebKitWebContext* context, gpointer data) {
  auto* shared = static_cast<SharedWeb*>(data);
  if (auto directory = extensionDirectory()) {
    webkit_web_context_set_web_extensions_directory(context, directory->c_str());
  }
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  double now = 0;
  // On the wall clock the page keeps the browser's own clock: nothing would move the phone's.
  bool virtualTime = false;
  if (shared->current != nullptr) {
    virtualTime = !shared->current->onWallClock();
    for (const auto& name : shared->current->handlerList()) {
      g_variant_builder_add(&names, "s", name.c_str());
    }
    now = std::chrono::duration<double, std::milli>(
              shared->current->kernel().loop().now().time_since_epoch())
              .count();
  }
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(@asdb)", g_variant_builder_end(&names), now, virtualTime));
}

SharedWeb& sharedWeb() {
  static SharedWeb* shared = [] {
    auto* made = new SharedWeb;
    if (!made->proxy.start(&made->error)) {
      return made;
    }
    made->context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(made->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* proxySettings = webkit_network_proxy_settings_new(
        fmt::format("http://127.0.0.1:{}", made->proxy.port()).c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(made->context),
        WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxySettings);
    webkit_network_proxy_settings_free(proxySettings);
    g_signal_connect(made->context, "initialize-web-extensions", G_CALLBACK(initializeExtensions),
                     made);
    return made;
  }();
  return *shared;
}

// Whether something accepts connections at the dev server's HOST:PORT, within a short wait.
bool answers(const std::string& authority) {
  // The connection attempt blocks the caller, for at most about three seconds per socket
  // operation. Port 80 is only the default for an authority that names no port.
  GSocketClient* connector = g_socket_client_new();
  g_socket_client_set_timeout(connector, 3);
  GSocketConnection* connection =
      g_socket_client_connect_to_host(connector, authority.c_str(), 80, nullptr, nullptr);
  g_object_unref(connector);
  if (connection == nullptr) {
    return false;
  }
  g_object_unref(connection);
  return true;
}

}  // namespace

std::optional<std::string> extensionDirectory() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  // Its own folder: WebKit loads every module of the folder into its web process, so the real
  // engine's module (in lib/velto-vavo once installed) must not be there.
  for (const auto& candidate :
       {self.parent_path() / "webkit-extensions",
        self.parent_path().parent_path() / "webkit-extensions",
        self.parent_path().parent_path() / "lib/velto-vavo/webkit-extensions"}) {
    if (std::filesystem::exists(candidate / kExtensionFile, error)) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// Stops at the first problem and returns its text. The display is prepared last, once the sites
// and the extension have passed.
std::optional<std::string> checkWebKit(const WebKitSettings& settings) {
  for (const auto& [origin, what] : settings.serves) {
    if (originHost(origin).empty()) {
      return fmt::format("--serve {}: not an https origin such as https://app.velto.example",
                         origin);
    }
    if (what.starts_with("http://")) {
      const auto upstream = upstreamOf(what);
      if (!upstream) {
        return fmt::format("--serve {}={}: a dev server must be at http://127.0.0.1:PORT", origin,
                           what);
      }
      if (!answers(*upstream)) {
        return fmt::format("--serve {}={}: the dev server does not answer (start it first)", origin,
                           what);
      }
    } else if (!std::filesystem::is_directory(what)) {
      return fmt::format("--serve {}={}: no such folder", origin, what);
    }
  }
  if (!extensionDirectory()) {
    return std::string("the web process extension (") + kExtensionFile +
           ") is not beside the binary";
  }
  return prepareDisplay();
}

WebKitEngine::WebKitEngine(WebFront& front, WebKitSettings settings)
    : front_(front),
      device_(front.kernel()),
      settings_(std::move(settings)),
      proxy_(sharedWeb().proxy),
      latencySet_(front.network().latency) {
  auto& device = device_;
  if (settings_.realClock && settings_.wallClock) {
    const auto now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    if (now > device.loop().now()) {
      device.loop().setNow(now);
    }
  }
  auto& shared = sharedWeb();
  if (!shared.error.empty()) {
    device_.violation(kArea, shared.error);
  }
  context_ = shared.context;
  shared.current = this;
  proxy_.reset();
  proxy_.noteRequests(settings_.network);
  if (std::exchange(shared.used, true)) {
    clearWebsiteData();
  }
  if (!settings_.wallClock) {
    // On the phone's time the real network takes none: each request waits the simulated one's.
    latency_ = std::chrono::duration_cast<std::chrono::milliseconds>(front.network().latency);
  }
  pushConditions(front.network());
  for (const auto& [origin, what] : settings_.serves) {
    serveSite(origin, what);
  }
  if (settings_.wallClock) {
    device_.followWallClock().setPump(this);
  } else {
    proxy_.useVirtualTime(device_.loop().now());
    device_.setEngineClock(this);
    // A wait on the real world (for a push) runs the engine too.
    device_.wallClock().setPump(this);
  }
  showPhone(true);
}

WebKitEngine::~WebKitEngine() {
  showPhone(false);
  device_.setEngineClock(nullptr);
  device_.wallClock().setPump(nullptr);
  auto& shared = sharedWeb();
  if (shared.current == this) {
    shared.current = nullptr;
  }
}

// Cookies, storage and caches of the run before: each run starts without them.
void WebKitEngine::clearWebsiteData() {
  if (context_ == nullptr) {
    return;
  }
  bool done = false;
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(context_), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 nullptr);
        *static_cast<bool*>(data) = true;
      },
      &done);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, TRUE);
  }
}

// Registers the host with the proxy and lets WebKit accept the resulting certificate for that host
// alone. Without this exception the https loads would fail on the certificate. On failure a
// violation is logged and no exception is added.
void WebKitEngine::allowCertificate(const std::string& host, const Site& site) {
  std::string error;
  auto* certificate = proxy_.serve(host, site, &error);
  if (certificate == nullptr) {
    device_.violation(kArea, error, {{"host", host}});
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
}

void WebKitEngine::serveSite(const std::string& origin, const std::string& what) {
  Site site;
  if (auto upstream = upstreamOf(what)) {
    site.upstream = *upstream;
  } else {
    site.folder = std::filesystem::absolute(what).string();
    folders_[originHost(origin)] = *site.folder;
  }
  allowCertificate(originHost(origin), site);
  device_.log(kArea, Direction::world, event::web::siteServed,
              {{"origin", origin}, {"from", what}});
}

namespace {

// The scripted page as a real page: no script of its own. What it answers is given just before
// each of the app's scripts (RealWebView::runScript), as the simulator's stand-in answers.
constexpr const char* kStandInPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>scripted</title></head>"
    "<body></body></html>\n";

}  // namespace

std::optional<WebKitEngine::Place> WebKitEngine::placeOf(const PageSource& page) {
  const auto address = WebEngine::pageAddress(page.url);
  const auto url = address ? platform::URL::fromString(*address) : std::nullopt;
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) {
    device_.log(kArea, Direction::failure, "page not served",
                {{"url", page.url}, page.what(), {"why", "not an http or https address"}});
    return std::nullopt;
  }
  return Place{fmt::format("{}://{}", *url->scheme(), *url->host()),
               url->path().empty() ? std::string("/") : url->path()};
}

bool WebKitEngine::serveStandIn(const PageSource& page, bool required) {
  const auto place = placeOf(page);
  if (!place) {
    return false;
  }
  const auto& [origin, path] = *place;
  const auto serial = nextPageSerial_++;
  htmlPaths_.insert(origin + path);
  standIns_.insert(WebEngine::normalize(origin + path).value_or(origin + path));
  serveText(origin + path, kStandInPage, "text/html; charset=utf-8", serial);
  if (required) {
    required_.push_back({{WebEngine::normalize(page.url).value_or(page.url), page.what()}, serial});
  }
  return true;
}

// A script page as a browser gets it: an HTML page at its address that loads the script, which
// is served beside it under its file's name (the name errors in it show).
bool WebKitEngine::serveScriptPage(const PageSource& page, bool required) {
  const auto place = placeOf(page);
  if (!place) {
    return false;
  }
  const auto& [origin, path] = *place;
  // Only what a path may hold unquoted, so the HTML and the proxy see the same name.
  std::string name = std::filesystem::path(page.file).filename().string();
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      c = '-';
    }
  }
  if (name.empty()) {
    name = "page.js";
  }
  // Another page's script of that name on the host, or an HTML page there (this one's too), keeps
  // its place; this script goes beside it.
  const auto serial = nextPageSerial_++;
  htmlPaths_.insert(origin + path);
  auto scriptPath = "/" + name;
  const auto taken = scriptSources_.find(origin + scriptPath);
  if ((taken != scriptSources_.end() && taken->second != page.source) ||
      htmlPaths_.contains(origin + scriptPath)) {
    scriptPath = fmt::format("/page-{}/{}", serial, name);
  }
  scriptSources_[origin + scriptPath] = page.source;
  sourceMaps_[originHost(origin) + scriptPath] = page.sourceMap;
  const auto html = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{}</title>"
      "<script src=\"{}\"></script></head><body></body></html>\n",
      name, scriptPath);
  serveText(origin + path, html, "text/html; charset=utf-8", serial);
  Page script{"text/javascript; charset=utf-8", page.source};
  script.partOfPage = true;
  serveAnswer(origin + scriptPath, std::move(script));
  if (required) {
    required_.push_back({{WebEngine::normalize(page.url).value_or(page.url), page.what()}, serial});
  }
  return true;
}

void WebKitEngine::serveText(const std::string& url, std::string body, std::string contentType,
                             std::uint64_t serial) {
  serveAnswer(url, Page{std::move(contentType), std::move(body), serial});
}

void WebKitEngine::serveNoContent(const std::string& url) {
  serveAnswer(url, Page{"", "", 0, 204});
}

void WebKitEngine::serveAnswer(const std::string& url, Page page) {
  auto parsed = platform::URL::fromString(url);
  if (!parsed || !parsed->host()) {
    return;
  }
  const auto host = *parsed->host();
  if (!proxy_.serves(host)) {
    // A path the run serves nothing at answers an empty page, as the simulated engine shows its
    // scripted document there: a 404 would fail the run where the simulated one passes.
    Site site;
    site.blank = true;
    allowCertificate(host, site);
  }
  auto path = parsed->path();
  proxy_.servePage(host, path.empty() ? "/" : path, std::move(page));
}

void WebKitEngine::serveBlankHost(const std::string& host) {
  Site site;
  site.blank = true;
  allowCertificate(host, site);
}

bool WebKitEngine::busy() const {
  return std::any_of(views_.begin(), views_.end(), [](const auto& weak) {
    auto view = weak.lock();
    return view && view->busy();
  });
}

// ---------------------------------------------------------------------------------------------
// Time on the wall clock.

void WebKitEngine::pumpPending() {
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

void WebKitEngine::pumpUntil(std::chrono::steady_clock::time_point until) {
  // A post to the phone's run loop from another thread does not wake the main context: it is left
  // often enough for such work to run soon.
  constexpr std::chrono::milliseconds kLongest{10};
  const auto wait = std::min(kLongest, std::chrono::ceil<std::chrono::milliseconds>(
                                           until - std::chrono::steady_clock::now()));
  const guint source = g_timeout_add(
      static_cast<guint>(std::max<long>(wait.count(), 1)),
      [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  if (GSource* pending = g_main_context_find_source_by_id(nullptr, source)) {
    g_source_destroy(pending);
  }
}

// ---------------------------------------------------------------------------------------------
// Virtual time: the engine is quiet, or says what keeps it busy.

void WebKitEngine::traceRequests() {
  if (!settings_.network) {
    return;
  }
  std::uint64_t dropped = 0;
  auto requests = proxy_.takeRequests(&dropped);
  if (dropped > 0) {
    device_.log(kArea, Direction::world, event::web::networkRequestsNotShown,
                {{"count", TraceValue::number(dropped)}});
  }
  for (auto& request : requests) {
    // The page chose the URL: an expectation finds text in it only when it names the event.
    device_.log(kArea, Direction::world, event::web::networkRequest,
                {{"method", std::move(request.method)},
                 TraceField::page("url", std::move(request.url)),
                 {"status", TraceValue::number(request.status)},
                 {"size", TraceValue::number(request.size)}});
  }
}

std::string WebKitEngine::busyWith() {
  traceRequests();
  std::erase_if(views_, [](const auto& weak) { return weak.expired(); });
  tellNetworkTime();
  if (networkTime_) {
    return "the page's clock";
  }
  const int requests = proxy_.inFlight();
  // What loads while requests wait for the phone's time is taken to be those requests, once the
  // engine has been still a moment: a load just started has not reached the proxy yet.
  bool networkWaits = requests == 0 && proxy_.nextDue().has_value() &&
                      std::chrono::steady_clock::now() - lastActivity_ >= kRequestOnItsWay;
  // A load whose request has not reached the proxy yet is not what waits there (on a loaded
  // machine the request may take longer than the still moment above).
  for (const auto& weak : views_) {
    if (auto view = weak.lock(); networkWaits && view && view->alive()) {
      networkWaits = view->loadReachedNetwork();
    }
  }
  for (const auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      if (auto why = view->busyWith(networkWaits); !why.empty()) {
        return why;
      }
    }
  }
  if (requests > 0) {
    return requests == 1 ? std::string("a request in flight")
                         : fmt::format("{} requests in flight", requests);
  }
  const auto generation = activity();
  for (const auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      if (auto why = view->clockBusy(generation, networkWaits); !why.empty()) {
        return why;
      }
    }
  }
  return {};
}

std::optional<TimePoint> WebKitEngine::nextDue() {
  auto due = proxy_.nextDue();
  for (const auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      if (auto page = view->clockDue(); page && (!due || *page < *due)) {
        due = page;
      }
    }
  }
  return due;
}

void WebKitEngine::timeIs(TimePoint now) {
  for (const auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive()) {
      view->clockTo(now, true);
    }
  }
  networkTime_ = now;
  tellNetworkTime();
}

void WebKitEngine::tellNetworkTime() {
  if (!networkTime_) {
    return;
  }
  for (const auto& weak : views_) {
    if (auto view = weak.lock(); view && view->alive() && view->clockAsked()) {
      return;
    }
  }
  proxy_.timeIs(*networkTime_);
  networkTime_.reset();
}

// ---------------------------------------------------------------------------------------------
// The back end's side.

std::unique_ptr<BackendChannels> WebKitEngine::makeChannels(MessageChannels& channels) {
  return std::make_unique<RealContentController>(*this, channels);
}

std::shared_ptr<BackendView> WebKitEngine::makeView(ViewEvents& events, platform::Rect frame,
                                                    const platform::WebViewConfiguration& config,
                                                    BackendChannels* backendChannels) {
  auto view = std::make_shared<RealWebView>(*this, events, frame, config,
                                            static_cast<RealContentController*>(backendChannels));
  std::erase_if(views_, [](const auto& weak) { return weak.expired(); });
  views_.push_back(view);
  return view;
}

void WebKitEngine::pushConditions(const NetworkSettings& network) {
  Conditions conditions;
  conditions.online = network.online;
  conditions.latency = latency_;
  conditions.unresolvable = network.unresolvableHosts;
  proxy_.setConditions(conditions);
}

void WebKitEngine::applyNetwork(const NetworkSettings& network) {
  if (network.latency != latencySet_) {
    latencySet_ = network.latency;
    latency_ = std::chrono::duration_cast<std::chrono::milliseconds>(network.latency);
  }
  pushConditions(network);
}

PlaceMap WebKitEngine::places() {
  return [this](std::string_view url, int line, int column) -> std::optional<SourcePlace> {
    const auto map = sourceMapAt(url);
    return map ? map->original(line, column) : std::nullopt;
  };
}

std::shared_ptr<const SourceMap> WebKitEngine::sourceMapAt(std::string_view url) {
  const auto parsed = platform::URL::fromString(url);
  if (!parsed || !parsed->host() || (parsed->scheme() != "https" && parsed->scheme() != "http")) {
    return nullptr;
  }
  const auto path = parsed->path().empty() ? std::string("/") : parsed->path();
  const auto key = *parsed->host() + path;
  if (const auto found = sourceMaps_.find(key); found != sourceMaps_.end()) {
    return found->second;
  }
  std::shared_ptr<const SourceMap> map;
  const auto folder = folders_.find(*parsed->host());
  const auto file = folder != folders_.end() ? fileInFolder(folder->second, path) : std::nullopt;
  std::error_code error;
  if (file && std::filesystem::file_size(*file, error) <= SourceMap::kMaxBytes && !error) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream script;
    script << in.rdbuf();
    if (in) {
      map = readSourceMapBeside(*file, script.str(), folder->second);
    }
  }
  sourceMaps_.emplace(key, map);
  return map;
}

bool WebKitEngine::servePage(const PageSource& page, bool required) {
  switch (page.kind) {
    case PageSource::Kind::script:
      return serveScriptPage(page, required);
    case PageSource::Kind::scripted:
      return serveStandIn(page, required);
    case PageSource::Kind::document:
      break;
  }
  // A document made by code is not served here, so the run is not held to loading it.
  if (!proxy_.serves(originHost(page.url))) {
    device_.log(kArea, Direction::world, event::web::pageNotServed, {{"url", page.url}});
  }
  return false;
}

std::vector<RequiredPage> WebKitEngine::pagesNeverLoaded() const {
  std::vector<RequiredPage> out;
  for (const auto& required : required_) {
    if (!proxy_.pageRequested(required.serial)) {
      out.push_back(required.page);
    }
  }
  return out;
}

void WebKitEngine::noteMainFrameLoad(const std::string& url) {
  if (auto key = WebEngine::pageAddress(url);
      key &&
      std::find(mainFrameLoads_.begin(), mainFrameLoads_.end(), *key) == mainFrameLoads_.end()) {
    mainFrameLoads_.push_back(*key);
  }
}

void WebKitEngine::failNextLoad(platform::Error error) {
  proxy_.failNextLoad(std::move(error));
}

// As a --page never loaded does: a mistyped origin cannot pass against another one.
void WebKitEngine::reportSitesNeverRequested() {
  traceRequests();
  for (const auto& [origin, what] : settings_.serves) {
    if (!proxy_.requested(originHost(origin))) {
      device_.log(kArea, Direction::failure, event::web::siteNeverRequested,
                  {{"origin", origin}, {"from", what}});
    }
  }
}

std::unique_ptr<WebEngine> makeEngine(Kernel& kernel, const WebKitSettings& settings) {
  return std::make_unique<WebEngine>(kernel, [&settings](WebFront& front) {
    return std::make_unique<WebKitEngine>(front, settings);
  });
}

}  // namespace velto::sim::webkit
