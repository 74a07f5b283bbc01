#include "sim/webkit/WebKitEngine.h"
#include "sim/trace/EventNames.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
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

void initializeExtensions(WebKitWebContext* context, gpointer data) {
  auto* engine = static_cast<WebKitEngine*>(data);
  if (auto directory = extensionDirectory()) {
    webkit_web_context_set_web_extensions_directory(context, directory->c_str());
  }
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const auto& name : engine->handlerNames()) {
    g_variant_builder_add(&names, "s", name.c_str());
  }
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&names));
}

// Whether something accepts connections at the dev server's HOST:PORT, within a short wait.
bool answers(const std::string& authority) {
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
      latencySet_(front.network().latency) {
  auto& device = device_;
  if (settings_.realClock) {
    const auto now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    if (now > device.loop().now()) {
      device.loop().setNow(now);
    }
  }
  std::string error;
  if (!proxy_.start(&error)) {
    device_.violation(kArea, error);
  }
  pushConditions(front.network());
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* proxySettings = webkit_network_proxy_settings_new(
      fmt::format("http://127.0.0.1:{}", proxy_.port()).c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      proxySettings);
  webkit_network_proxy_settings_free(proxySettings);
  g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(initializeExtensions), this);
  for (const auto& [origin, what] : settings_.serves) {
    serveSite(origin, what);
  }
  device_.followWallClock().setPump(this);
}

WebKitEngine::~WebKitEngine() {
  device_.followWallClock().setPump(nullptr);
  g_signal_handlers_disconnect_by_data(context_, this);
  g_object_unref(context_);
}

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
  }
  allowCertificate(originHost(origin), site);
  device_.log(kArea, Direction::world, event::web::siteServed,
              {{"origin", origin}, {"from", what}});
}

// A script page as a browser gets it: an HTML page at its address that loads the script, which
// is served beside it under its file's name (the name errors in it show).
bool WebKitEngine::serveScriptPage(const PageSource& page, bool required) {
  const auto address = WebEngine::pageAddress(page.url);
  const auto url = address ? platform::URL::fromString(*address) : std::nullopt;
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) {
    device_.log(kArea, Direction::failure, "page not served",
                {{"url", page.url}, page.what(), {"why", "not an http or https address"}});
    return false;
  }
  const auto origin = fmt::format("{}://{}", *url->scheme(), *url->host());
  const auto path = url->path().empty() ? std::string("/") : url->path();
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
  const auto html = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{}</title>"
      "<script src=\"{}\"></script></head><body></body></html>\n",
      name, scriptPath);
  serveText(origin + path, html, "text/html; charset=utf-8", serial);
  serveText(origin + scriptPath, page.source, "text/javascript; charset=utf-8");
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
    allowCertificate(host, Site{});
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

bool WebKitEngine::servePage(const PageSource& page, bool required) {
  switch (page.kind) {
    case PageSource::Kind::script:
      return serveScriptPage(page, required);
    case PageSource::Kind::scripted:
      // Its answers are the simulator's own, given by the test, not a page's: a real page would
      // answer otherwise, and the run would pass or fail for the wrong reason.
      device_.log(kArea, Direction::failure, "page not served",
                  {{"url", page.url},
                   page.what(),
                   {"why", "the scripted page is the simulated engine's; not on the real engine"}});
      return false;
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
