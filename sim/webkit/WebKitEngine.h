// The real web engine, a back end of the web front (sim/web/Backend.h): the app's web views show
// their pages in WebKitGTK web views in off-screen windows (RealWebView), loading through the
// engine's local proxy (Proxy), with a web process extension that says which frame posted each
// message. Everything else on the phone stays simulated.
//
// The web context (so the network process) and the proxy live as long as the tool; each engine,
// one per run, starts with the website data cleared and its views in a new web process.
//
// Time: the device's time stays virtual and drives the page's clock in every frame (the
// extension's page-clock.js): it moves only while the engine is quiet (no load, no request in the
// proxy, no script call or clock question unanswered, nothing under way in the page), then jumps
// to the next due event, the phone's, the page's or the network's delay. On the wall clock
// (--realtime, --interactive, a push endpoint) the device follows it instead, with the GLib main
// context as its pump. Either way a run that goes past the device's wall-clock limit is stopped
// there, its failure line naming what the engine was busy with, so no scenario hangs.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"
#include "sim/kernel/Kernel.h"
#include "sim/web/Backend.h"
#include "sim/web/ErrorPlace.h"
#include "sim/web/SourceMap.h"
#include "sim/webkit/EngineEntry.h"
#include "sim/webkit/Proxy.h"

namespace velto::sim {
class WebEngine;
}  // namespace velto::sim

namespace velto::sim::webkit {

class RealWebView;
class RealContentController;

// The folder of the web process extension, found from the running binary: webkit-extensions beside
// it or one level up (the build tree), or PREFIX/lib/velto-vavo/webkit-extensions (installed);
// absent when missing.
std::optional<std::string> extensionDirectory();
// Why the real engine cannot run here (no display, no extension, a --serve that does not hold),
// one line; absent when it can.
std::optional<std::string> checkWebKit(const WebKitSettings& settings);

class WebKitEngine final : public WebBackend, private EngineClock {
 public:
  WebKitEngine(WebFront& front, WebKitSettings settings);
  ~WebKitEngine() override;

  // WebBackend
  std::unique_ptr<BackendChannels> makeChannels(MessageChannels& channels) override;
  std::shared_ptr<BackendView> makeView(ViewEvents& events, platform::Rect frame,
                                        const platform::WebViewConfiguration& config,
                                        BackendChannels* backendChannels) override;
  TraceFields viewFields() const override { return {{"engine", "webkit"}}; }
  void applyNetwork(const NetworkSettings& network) override;
  void failNextLoad(platform::Error error) override;
  // A script page as an HTML page that loads it, through the proxy; the scripted page and
  // documents made by code are the simulator's, and not served here.
  bool servePage(const PageSource& page, bool required) override;
  // The proxy says which served pages a request reached.
  std::vector<RequiredPage> pagesNeverLoaded() const override;
  std::vector<std::string> mainFrameLoads() const override { return mainFrameLoads_; }
  void reportSitesNeverRequested() override;
  // What a person sees (Capture.cpp): the newest view's page, or the phone's window with --show;
  // its DOM; and with --inspect, the run held open until the window is closed.
  bool drawsPictures() const override { return true; }
  std::optional<std::string> screenshot(const std::string& path) override;
  std::optional<std::string> documentHTML() override;
  void endOfRun() override;
  const WebKitSettings& settings() const { return settings_; }

  // Serves `body` (HTML unless said) at an https or http URL; its host becomes served. `serial`
  // names the serving, for `Proxy::pageRequested`.
  void serveText(const std::string& url, std::string body,
                 std::string contentType = "text/html; charset=utf-8", std::uint64_t serial = 0);
  // Answers `url` with 204 No Content.
  void serveNoContent(const std::string& url);
  // Serves a whole host: every path without a page of its own answers with an empty page.
  void serveBlankHost(const std::string& host);
  // Loads or scripts in flight; when the last engine event happened.
  bool busy() const;
  std::vector<std::string> handlerList() const {
    return {handlerNames_.begin(), handlerNames_.end()};
  }
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

  // For the views.
  Kernel& kernel() { return device_; }
  WebFront& front() { return front_; }
  WebKitWebContext* context() { return context_; }
  Proxy& proxy() { return proxy_; }
  // Whether the phone's time follows the wall clock (then the pages keep their own clock).
  bool onWallClock() const { return settings_.wallClock; }
  // Whether `url` (normalised) shows the scripted page's stand-in.
  bool showsStandIn(const std::string& url) const { return standIns_.contains(url); }
  // With --network, a line for each request the proxy answered since the last call.
  void traceRequests();
  void touch() {
    // What the proxy answered comes before what the engine says of it.
    traceRequests();
    lastActivity_ = std::chrono::steady_clock::now();
    ++touches_;
  }
  // A message from a page: the engine did something, but nothing that sends a request, so a load
  // under way is still what waits in the proxy (a page posting on a short interval would
  // otherwise hold the time still for as long as it posts).
  void heard() {
    traceRequests();
    ++touches_;
  }
  // A count that moves whenever the engine did something (an event, a request answered).
  std::uint64_t activity() const { return touches_ + proxy_.answered(); }
  // A main frame started loading `url`.
  void noteMainFrameLoad(const std::string& url);
  std::set<std::string>& handlerNames() { return handlerNames_; }
  // Where a place of a script served at an address was written: through the source map beside a
  // --page script, or beside a served folder's file (inside the folder). For a page's errors.
  PlaceMap places();

 private:
  // The map of the script served at `url` (read once a run); null when it has none.
  std::shared_ptr<const SourceMap> sourceMapAt(std::string_view url);
  // The GLib main context's turns, for the phone's time.
  void pumpPending() override;
  void pumpUntil(std::chrono::steady_clock::time_point until) override;
  // The engine's side of the virtual time.
  std::string busyWith() override;
  std::optional<TimePoint> nextDue() override;
  void timeIs(TimePoint now) override;
  // Passes `networkTime_` to the proxy once no page's clock is still being set.
  void tellNetworkTime();
  // Forgets what the last run left in the shared web context.
  void clearWebsiteData();
  void serveSite(const std::string& origin, const std::string& what);
  // Where a page is served: its origin and path; none when it is no http or https address (then
  // a failure line says so).
  struct Place {
    std::string origin, path;
  };
  std::optional<Place> placeOf(const PageSource& page);
  bool serveScriptPage(const PageSource& page, bool required);
  // The scripted page: a page without script of its own that answers the app's calls with true.
  bool serveStandIn(const PageSource& page, bool required);
  void serveAnswer(const std::string& url, Page page);
  void allowCertificate(const std::string& host, const Site& site);
  void pushConditions(const NetworkSettings& network);
  // With --show, the phone's window draws this run's phone (`on`), or no phone (Capture.cpp).
  void showPhone(bool on);
  // The newest view that is still alive, for a picture of it.
  std::shared_ptr<RealWebView> newestView() const;

  WebFront& front_;
  // The phone's kernel (named so for the time functions, which stay as they were).
  Kernel& device_;
  WebKitSettings settings_;
  // How long a load just started may take to reach the proxy.
  static constexpr auto kRequestOnItsWay = std::chrono::milliseconds(50);
  // Shared by every run of the tool.
  Proxy& proxy_;
  // The phone's time the network has yet to hear: requests whose delay ends by then go on only
  // once every page's clock has taken that time, so that a page answered at that moment reads it.
  std::optional<TimePoint> networkTime_;
  WebKitWebContext* context_ = nullptr;
  std::uint64_t touches_ = 0;
  std::set<std::string> handlerNames_;
  // The pages served, for `pagesNeverLoaded`: those the run must load, with the serial of their
  // HTML page; the scripts and the HTML pages by their address, so that no page's script takes the
  // place of another script or page.
  struct Required {
    RequiredPage page;
    std::uint64_t serial = 0;
  };
  std::vector<Required> required_;
  std::uint64_t nextPageSerial_ = 1;
  std::map<std::string, std::string> scriptSources_;
  // By a script's host and path: the maps of --page scripts, the served folders (by host), and the
  // maps found for their files (null: none).
  std::map<std::string, std::shared_ptr<const SourceMap>, std::less<>> sourceMaps_;
  std::map<std::string, std::string> folders_;
  std::set<std::string> htmlPaths_;
  // Where the scripted page's stand-in is served.
  std::set<std::string> standIns_;
  std::vector<std::string> mainFrameLoads_;
  // For `busy`.
  std::vector<std::weak_ptr<RealWebView>> views_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastActivity_ = started_;
  // The proxy adds no latency of its own until one is set (the real network has its own): the
  // front's starting value is the simulated network's.
  std::chrono::milliseconds latency_{0};
  Duration latencySet_;
};

// The web engine of a device on this back end.
std::unique_ptr<WebEngine> makeEngine(Kernel& kernel, const WebKitSettings& settings);

}  // namespace velto::sim::webkit
