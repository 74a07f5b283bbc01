// The real web engine: the app's web views are WebKitGTK web views in off-screen windows, loading
// through the engine's local proxy (Proxy), with a web process extension that says which frame
// posted each message. Everything else on the phone stays simulated. The device's time follows the
// wall clock, with the GLib main context as its pump: its waits run the engine's events. A run
// that goes past the device's wall-clock limit is stopped there (its failure line says so), so no
// scenario hangs.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/EngineEntry.h"
#include "sim/webkit/Proxy.h"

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

class WebKitEngine final : public WebEngine, private TimePump {
 public:
  WebKitEngine(Device& device, WebKitSettings settings);
  ~WebKitEngine() override;

  std::shared_ptr<platform::WebViewConfiguration> makeConfiguration() override;
  std::shared_ptr<platform::WebView> makeWebView(
      platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config) override;
  void setOnline(bool online) override;
  void setLatency(Duration latency) override;
  void makeHostUnresolvable(const std::string& host) override;
  void servePage(const std::string& url, DocumentFactory factory) override;
  void servePage(const std::string& url, DocumentFactory factory, const TraceField& what) override;
  void serveRequiredPage(const std::string& url, DocumentFactory factory,
                         const TraceField& what) override;
  void failNextLoad(platform::Error error) override;
  void tapLink(const std::string& url, LinkTarget target) override;
  void navigate(const std::string& url, platform::NavigationType type, LinkTarget target) override;
  void postMessage(const std::string& handler, platform::JSONValue body,
                   platform::FrameInfo frame) override;
  bool runPageScript(const std::string& source) override;
  void terminateContentProcess() override;
  std::shared_ptr<platform::WebView> currentWebView() const override;
  std::optional<std::string> currentDocumentURL() const override;
  std::optional<WebViewAppearance> currentWebViewAppearance() const override;
  void appTerminated() override;
  void reportSitesNeverRequested() override;

  // Serves `body` (HTML unless said) at an https or http URL; its host becomes served.
  void serveText(const std::string& url, std::string body,
                 std::string contentType = "text/html; charset=utf-8");
  // Serves a whole host: every path without a page of its own answers with an empty page.
  void serveBlankHost(const std::string& host);
  // Loads or scripts in flight; when the last engine event happened.
  bool busy() const;
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

  // For the views.
  Device& device() { return device_; }
  WebKitWebContext* context() { return context_; }
  Proxy& proxy() { return proxy_; }
  platform::Navigation nextNavigation() { return nextNavigation_++; }
  std::uint64_t nextScript() { return nextScript_++; }
  void touch() { lastActivity_ = std::chrono::steady_clock::now(); }
  std::set<std::string>& handlerNames() { return handlerNames_; }
  RealContentController* controllerOf(const platform::UserContentController& controller) const;
  // Goes down with the engine.
  std::shared_ptr<const SafetyFlag> flag() const { return lifetime_.flag(); }

 private:
  // The GLib main context's turns, for the phone's wall-clock time.
  void pumpPending() override;
  void pumpUntil(std::chrono::steady_clock::time_point until) override;
  void serveSite(const std::string& origin, const std::string& what);
  void serveDemo();
  void allowCertificate(const std::string& host, const Site& site);
  std::shared_ptr<RealWebView> newest() const;
  void pushConditions();

  Device& device_;
  WebKitSettings settings_;
  Proxy proxy_;
  WebKitWebContext* context_ = nullptr;
  std::set<std::string> handlerNames_;
  std::vector<std::weak_ptr<RealContentController>> controllers_;
  std::vector<std::weak_ptr<RealWebView>> views_;
  std::optional<platform::Error> failNext_;
  platform::Navigation nextNavigation_ = 1;
  std::uint64_t nextScript_ = 1;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastActivity_ = started_;
  TimePoint virtualStart_;
  std::chrono::milliseconds latency_{0};
  Lifetime lifetime_;
};

}  // namespace velto::sim::webkit
