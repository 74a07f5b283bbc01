// The web engine on the simulated phone, as the device, the scenario runner and tests see it: it
// makes web views and their configurations for the app, and is the outside world's handle on
// the web: the pages served, the network, the scripts the app ran, taps and navigations in the
// page, messages from it, the end of the content process, and the end of the app's process.
// Behind it: the views (View), their loaders (Loader), the network (Network), the documents
// (Documents, Document), the script calls (ScriptCalls), the message channels
// (MessageChannels) and URL rules (Urls).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"
#include "sim/web/Document.h"
#include "sim/web/Documents.h"
#include "sim/web/Loader.h"
#include "sim/web/Network.h"
#include "sim/web/ScriptCalls.h"
#include "sim/web/View.h"

namespace velto::sim {

class Device;
struct WebContext;

// Another engine (a real one) takes its place by overriding the virtual operations; what it does
// not override stays simulated.
class WebEngine {
 public:
  explicit WebEngine(Device& device);
  virtual ~WebEngine();
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  // For `System`. A web view's `URL()` is the last committed URL, or the address a
  // same-document navigation (one to a fragment of the document shown) moved to: absent before
  // the first commit, kept through failed loads and the end of the content process. A colour
  // given to its scroll view is traced at the app's next call on the web view.
  virtual std::shared_ptr<platform::WebViewConfiguration> makeConfiguration();
  virtual std::shared_ptr<platform::WebView> makeWebView(
      platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config);

  NetworkSettings& network();
  // The network as the outside world changes it, traced.
  virtual void setOnline(bool online);
  virtual void setLatency(Duration latency);
  virtual void makeHostUnresolvable(const std::string& host);
  WebEngineSettings& settings();

  // The page table: documents by normalised URL (query and fragment ignored). Other URLs on a
  // reachable host load a scripted document.
  virtual void servePage(const std::string& url, DocumentFactory factory);
  // The same, traced with what is served (a field such as script=FILE).
  virtual void servePage(const std::string& url, DocumentFactory factory, const TraceField& what);
  // The same (traced with the URL normalised), for a page the run is meant to load: until a load
  // uses it, in the main frame or a subframe of any view, `pagesNeverLoaded` names it.
  virtual void serveRequiredPage(const std::string& url, DocumentFactory factory,
                                 const TraceField& what);
  // The required pages no load used, in the order served.
  std::vector<RequiredPage> pagesNeverLoaded() const;
  // The addresses the main frames loaded (query and fragment dropped), each once, in order.
  std::vector<std::string> mainFrameLoads() const;
  // The end of a run: a failure line for each site served for it that no request reached (the
  // real engine's --serve; the simulated engine serves no sites).
  virtual void reportSitesNeverRequested() {}

  // How scripted documents answer scripts. The default answers every async script with the
  // Boolean true and every evaluated script with undefined.
  void setScriptAnswer(ScriptAnswer answer);
  const std::vector<ScriptCall>& scriptCalls() const;
  // A document that records the scripts run in it and answers them as `setScriptAnswer` says:
  // what URLs outside the page table load, and what a test serves to say so explicitly.
  static DocumentFactory scriptedPage();
  // Answers a held script call. False when it is unknown, answered, or its document is gone.
  bool answerScriptCall(std::uint64_t id, const platform::ScriptResult& result);

  // The outside world's side, on the newest web view.
  // The next load that reaches the network fails with `error`, after the usual latency. A load
  // that times out first leaves it for the next one.
  virtual void failNextLoad(platform::Error error);
  // The user taps a link in the page.
  virtual void tapLink(const std::string& url, LinkTarget target = LinkTarget::mainFrame);
  // Any navigation of the page, as the page itself would start it.
  virtual void navigate(const std::string& url, platform::NavigationType type, LinkTarget target);
  // A message as if posted by a page in the given frame. Any body: text or not.
  // Dropped when no page is loaded.
  virtual void postMessage(const std::string& handler, platform::JSONValue body,
                           platform::FrameInfo frame);
  // Runs JavaScript as the loaded page's own code. False when no page with script is loaded,
  // which fails the run: the scenario's line had nothing to run in.
  virtual bool runPageScript(const std::string& source);
  // An error of a page's own code that nothing caught, traced as `page error` (a subframe's as
  // `subframe error`): it fails the run unless `settings().pageErrorsFail` is off.
  void pageError(const std::string& text, bool mainFrame = true);
  // The web content process ends: every document is dropped; the app is told once per view.
  // Views that neither show a page nor load one have no process and are not told.
  virtual void terminateContentProcess();

  // The newest live web view, if any.
  virtual std::shared_ptr<platform::WebView> currentWebView() const;
  // Its committed document's URL, if any.
  virtual std::optional<std::string> currentDocumentURL() const;
  // What the app set on it.
  virtual std::optional<WebViewAppearance> currentWebViewAppearance() const;

  // Browser normalisation: lowercase scheme and host, the scheme's default port dropped, a trailing
  // dot in the host kept, an empty http(s) path made "/". Absent when the text is not an absolute
  // URL.
  static std::optional<std::string> normalize(const std::string& url);
  // The address as the page table keys it: normalised, query and fragment dropped. Absent when no
  // page can be served there: the text is not an absolute URL with a host.
  static std::optional<std::string> pageAddress(const std::string& url);

  // The app process ended (its flag went down before its objects were dropped, so what they
  // dropped broke no rule): the web views still held stop and forget their delegates.
  virtual void appTerminated();

 private:
  std::shared_ptr<SimWebView> newestView() const;

  std::unique_ptr<WebContext> web_;
  std::vector<std::weak_ptr<SimWebView>> views_;
};

}  // namespace velto::sim
