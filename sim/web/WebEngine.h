// The web engine on the simulated phone, as the device, the scenario runner and tests see it,
// whatever back end shows its pages (Backend.h): it makes web views and their configurations for
// the app, and is the outside world's handle on the web: the pages served, the network, the
// scripts the app ran, taps and navigations in the page, messages from it, the end of the content
// process, and the end of the app's process. It is the front, written once: its views
// (`PhoneWebView`) and channels (`MessageChannels`) are the platform's face; its back end is
// the simulated engine (sim/jsc) or the real one (sim/webkit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/trace/Trace.h"
#include "sim/web/Backend.h"
#include "sim/web/Document.h"
#include "sim/web/PageSource.h"
#include "sim/web/Settings.h"
#include "sim/web/WebView.h"

namespace velto::sim {

class Kernel;
class MessageChannels;

class WebEngine final : public WebFront {
 public:
  // Makes the back end for its front.
  using BackendMaker = std::function<std::unique_ptr<WebBackend>(WebFront& front)>;

  WebEngine(Kernel& kernel, const BackendMaker& makeBackend);
  ~WebEngine() override;
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  // For `System`. A web view's `URL()` is the last committed URL, or the address a
  // same-document navigation (one to a fragment of the document shown) moved to: absent before
  // the first commit, kept through failed loads and the end of the content process. A colour
  // given to its scroll view is traced at the app's next call on the web view.
  std::shared_ptr<platform::WebViewConfiguration> makeConfiguration();
  std::shared_ptr<platform::WebView> makeWebView(
      platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config);

  const NetworkSettings& network() const override { return network_; }
  // For tests that set the network whole: the simulated engine reads it at each load; another
  // engine hears only of the changes the setters below make.
  NetworkSettings& network() { return network_; }
  // The network as the outside world changes it, traced.
  void setOnline(bool online);
  void setLatency(Duration latency);
  void makeHostUnresolvable(const std::string& host);
  WebEngineSettings& settings() { return settings_; }
  const WebEngineSettings& settings() const override { return settings_; }

  // The pages served: by normalised URL (query and fragment ignored), each a `PageSource` its
  // back end serves its own way. Other URLs on a reachable host load a scripted document on the
  // simulated engine. An engine that cannot serve a page says so in the trace. Traced with what
  // is served (script=FILE, page=scripted) unless `traced` is off (the demo's pages).
  void servePage(const PageSource& page, bool traced = true);
  // A document made by code, untraced: the simulated engine's only.
  void servePage(const std::string& url, DocumentFactory factory);
  // The same (traced with the URL normalised), for a page the run is meant to load: until a load
  // uses it, in the main frame or a subframe of any view, `pagesNeverLoaded` names it.
  void serveRequiredPage(const PageSource& page);
  // The required pages no load used, in the order served.
  std::vector<RequiredPage> pagesNeverLoaded() const { return backend_->pagesNeverLoaded(); }
  // The addresses the main frames loaded (query and fragment dropped), each once, in order.
  std::vector<std::string> mainFrameLoads() const { return backend_->mainFrameLoads(); }
  // The end of a run: a failure line for each site served for it that no request reached (the
  // real engine's --serve; the simulated engine serves no sites).
  void reportSitesNeverRequested() { backend_->reportSitesNeverRequested(); }

  // How scripted documents answer scripts. The default answers every async script with the
  // Boolean true and every evaluated script with undefined. An engine without scripted
  // documents keeps no log and answers nothing.
  void setScriptAnswer(ScriptAnswer answer) { backend_->setScriptAnswer(std::move(answer)); }
  const std::vector<ScriptCall>& scriptCalls() const { return backend_->scriptCalls(); }
  // A document that records the scripts run in it and answers them as `setScriptAnswer` says:
  // what URLs outside the page table load, and what a test serves to say so explicitly.
  static DocumentFactory scriptedPage();
  // Answers a held script call. False when it is unknown, answered, or its document is gone.
  bool answerScriptCall(std::uint64_t id, const platform::ScriptResult& result) {
    return backend_->answerScriptCall(id, result);
  }

  // The outside world's side, on the newest web view.
  // The next load that reaches the network fails with `error`, after the usual latency. A load
  // that times out first leaves it for the next one.
  void failNextLoad(platform::Error error);
  // The user taps a link in the page.
  void tapLink(const std::string& url, LinkTarget target = LinkTarget::mainFrame);
  // Any navigation of the page, as the page itself would start it.
  void navigate(const std::string& url, platform::NavigationType type, LinkTarget target);
  // A message as if posted by a page in the given frame. Any body: text or not.
  // Dropped when no page is loaded.
  void postMessage(const std::string& handler, platform::JSONValue body, platform::FrameInfo frame);
  // Runs JavaScript as the loaded page's own code. False when no page with script is loaded,
  // which fails the run: the scenario's line had nothing to run in.
  bool runPageScript(const std::string& source);
  // The tool's look at the page shown: `expression`'s value in the page's own world, untraced,
  // apart from the app's scripts. `done` runs once, at once or later, on the main thread.
  void evaluateForTool(const std::string& expression, std::function<void(PageValue)> done);
  // An error of a page's own code that nothing caught, traced as `page error` (a subframe's as
  // `subframe error`): it fails the run unless `settings().pageErrorsFail` is off.
  void pageError(const PageError& error, bool mainFrame = true) override;
  // The web content process ends: every document is dropped; the app is told once per view.
  // Views that neither show a page nor load one have no process and are not told.
  void terminateContentProcess();

  // The newest live web view, if any.
  std::shared_ptr<platform::WebView> currentWebView() const;
  // Its committed document's URL, if any.
  std::optional<std::string> currentDocumentURL() const;
  // What the app set on it.
  std::optional<WebViewAppearance> currentWebViewAppearance() const;

  // Browser normalisation: lowercase scheme and host, the scheme's default port dropped, a trailing
  // dot in the host kept, an empty http(s) path made "/". Absent when the text is not an absolute
  // URL.
  static std::optional<std::string> normalize(const std::string& url);
  // The address as the page table keys it: normalised, query and fragment dropped. Absent when no
  // page can be served there: the text is not an absolute URL with a host.
  static std::optional<std::string> pageAddress(const std::string& url);

  // The app process ended (its flag went down before its objects were dropped, so what they
  // dropped broke no rule): the web views still held stop and forget their delegates.
  void appTerminated();

  // WebFront, and what the front's views use.
  Kernel& kernel() override { return kernel_; }
  platform::Navigation nextNavigation() override { return nextNavigation_++; }
  std::uint64_t nextScript() override { return nextScript_++; }
  void scriptFinished(std::uint64_t id, platform::ScriptCompletion completion,
                      platform::ScriptResult result) override;
  // The window properties script `id` calls that the page lacked as it ran, published with the
  // script's result (`topics::ScriptAnswered`).
  void missingGlobals(std::uint64_t id, std::vector<std::string> names) {
    missingGlobals_[id] = std::move(names);
  }
  WebBackend& backend() { return *backend_; }
  const WebBackend& backend() const { return *backend_; }
  // Goes down with the engine.
  std::shared_ptr<const SafetyFlag> flag() const { return lifetime_.flag(); }
  // New channels, with the back end's part of them.
  std::shared_ptr<MessageChannels> makeChannels();
  // The engine's channels behind `controller`; none for a controller the app made itself.
  MessageChannels* channelsOf(const platform::UserContentController& controller) const;

 private:
  std::shared_ptr<PhoneWebView> newestView() const;

  Kernel& kernel_;
  NetworkSettings network_;
  WebEngineSettings settings_;
  platform::Navigation nextNavigation_ = 1;
  std::uint64_t nextScript_ = 1;
  std::map<std::uint64_t, std::vector<std::string>> missingGlobals_;
  // The channels of the configurations the engine made.
  std::vector<std::weak_ptr<MessageChannels>> channels_;
  std::vector<std::weak_ptr<PhoneWebView>> views_;
  std::unique_ptr<WebBackend> backend_;
  // Goes down with the engine, before its back end goes.
  Lifetime lifetime_;
};

}  // namespace velto::sim
