// The web engine on the simulated phone: web views, navigation as a browser does it, the network,
// the documents that pages load into, and the page-to-app message channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"

namespace velto::sim {

class Device;

// What a document can do to the web view that shows it.
class DocumentHost {
 public:
  virtual ~DocumentHost() = default;
  virtual platform::URL url() const = 0;
  virtual platform::SecurityOrigin origin() const = 0;
  // The names under which the app has message handlers registered now; the app may add and
  // remove them while the document lives.
  virtual std::vector<std::string> messageHandlerNames() const = 0;
  // Posts `body` to the app's handler `name` as the given frame (the main frame of this document
  // when absent). Dropped, and traced so, when no such handler is registered at the time.
  virtual void postMessage(const std::string& name, platform::JSONValue body,
                           std::optional<platform::FrameInfo> frame = std::nullopt) = 0;
  // Starts a navigation of the main frame, as `location.href = url` or a tapped link does.
  virtual void navigate(const std::string& url, platform::NavigationType type) = 0;
  // Timers on virtual time; they die with the document.
  virtual std::uint64_t setTimeout(Duration delay, std::function<void()> callback) = 0;
  virtual void clearTimeout(std::uint64_t id) = 0;
  // A line of the page's console.
  virtual void log(const std::string& text) = 0;
  // The seed of the document's chance (Math.random, crypto), from the run's seed, so that a run
  // repeats and another seed gives other numbers.
  virtual std::uint64_t randomSeed() = 0;
};

// What a loaded page does.
class Document {
 public:
  virtual ~Document() = default;
  // Runs once the document is committed.
  virtual void start() {}
  // `complete` may run later, or never for a promise that does not settle.
  virtual void callAsyncJavaScript(const std::string& body,
                                   const platform::ScriptArguments& arguments,
                                   platform::ScriptCompletion complete) = 0;
  virtual void evaluateJavaScript(const std::string& script,
                                  platform::ScriptCompletion complete) = 0;
  // Runs `source` as the page's own code (its controls, such as hanging up). False for a page
  // without script of its own.
  virtual bool runPageScript(const std::string& /*source*/) { return false; }
};

using DocumentFactory = std::function<std::unique_ptr<Document>(DocumentHost& host)>;

// A script the app ran in a scripted document, kept so that tests can look at it and answer it.
struct ScriptCall {
  std::uint64_t id = 0;
  bool async = true;  // callAsyncJavaScript (true) or evaluateJavaScript (false)
  std::string body;
  platform::ScriptArguments arguments;
  std::string url;  // the document it ran in
  bool answered = false;
};

// How a scripted document answers a script: a result, or absent to hold it (answer it later
// with `answerScriptCall`, or never).
using ScriptAnswer = std::function<std::optional<platform::ScriptResult>(const ScriptCall& call)>;

struct NetworkSettings {
  bool online = true;
  // From a navigation's start to its commit or failure. A load over the network whose request
  // has a shorter timeout fails as timed out at its timeout instead.
  Duration latency = std::chrono::milliseconds(200);
  std::set<std::string> unresolvableHosts;
};

struct WebEngineSettings {
  // Pending script completions get an error when their document goes away (the platform is
  // believed to do so, not confirmed).
  bool failPendingScriptsOnUnload = true;
  // Time a scripted document takes to answer a script.
  Duration scriptLatency = std::chrono::milliseconds(10);
};

enum class LinkTarget { mainFrame, subframe, newWindow };

// What the app set on a web view, for tests.
struct WebViewAppearance {
  platform::Rect frame;
  bool opaque = true;
  std::optional<platform::Color> backgroundColor;
  std::optional<platform::Color> scrollViewBackgroundColor;
  std::optional<platform::Color> tintColor;
  bool hasNavigationDelegate = false;
  bool allowsBackForwardNavigationGestures = false;
};

class WebEngine {
 public:
  explicit WebEngine(Device& device);
  ~WebEngine();
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  // For `System`.
  std::shared_ptr<platform::WebViewConfiguration> makeConfiguration();
  std::shared_ptr<platform::WebView> makeWebView(
      platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config);

  NetworkSettings& network() { return network_; }
  // The network as the outside world changes it, traced.
  void setOnline(bool online);
  void setLatency(Duration latency);
  void makeHostUnresolvable(const std::string& host);
  WebEngineSettings& settings() { return settings_; }

  // The page table: documents by normalised URL (query and fragment ignored). Other URLs on a
  // reachable host load a scripted document.
  void servePage(const std::string& url, DocumentFactory factory);
  // The same, traced with what is served (a field such as script=FILE).
  void servePage(const std::string& url, DocumentFactory factory, const TraceField& what);

  // How scripted documents answer scripts. The default answers every async script with the
  // Boolean true and every evaluated script with undefined.
  void setScriptAnswer(ScriptAnswer answer);
  const std::vector<ScriptCall>& scriptCalls() const { return scriptCalls_; }
  // A document that records the scripts run in it and answers them as `setScriptAnswer` says:
  // what URLs outside the page table load, and what a test serves to say so explicitly.
  static DocumentFactory scriptedPage();
  // Answers a held script call. False when it is unknown, answered, or its document is gone.
  bool answerScriptCall(std::uint64_t id, const platform::ScriptResult& result);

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
  // Runs JavaScript as the loaded page's own code. False when no page with script is loaded.
  bool runPageScript(const std::string& source);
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

  // The app process is about to end: what its objects drop from now on breaks no rule.
  void appWillTerminate() { appEnding_ = true; }
  // The app process ended: its web views are gone.
  void appTerminated();

  // A web view. Its `URL()` is the last committed URL, or the address a same-document
  // navigation (one to a fragment of the document shown) moved to: absent before the first
  // commit, kept through failed loads and the end of the content process. A colour given to its
  // scroll view is traced at the app's next call on the web view.
  class View;

 private:
  friend class View;
  class ContentController;
  class DocHost;
  class ScriptedDocument;

  using DelegateCall = std::function<void(platform::NavigationDelegate&, platform::WebView&)>;
  // A navigation between its request and the policy's decision.
  struct PendingNavigation;
  // The state behind one decision handler the app holds.
  struct Decision;

  std::shared_ptr<View> newestView() const;
  void navigateFromPage(View& view, const std::string& url, platform::NavigationType type,
                        LinkTarget target);
  void requestNavigation(View& view, const std::string& url, platform::URLRequest request,
                         platform::NavigationType type, LinkTarget target);
  void decide(View& view, Decision& decision, platform::NavigationActionPolicy policy);
  void applyDecision(View& view, const PendingNavigation& navigation,
                     platform::NavigationActionPolicy policy);
  // Whether the navigation goes to a fragment of the committed document, which stays.
  bool isSameDocument(const View& view, const PendingNavigation& navigation) const;
  void navigateWithinDocument(View& view, const std::string& url);
  void beginMainNavigation(View& view, const std::string& url, std::optional<Duration> timeout);
  // The main frame's navigation in progress fails as cancelled.
  void cancelProvisional(View& view);
  void finishMainNavigation(View& view, platform::Navigation navigation);
  void loadSubframe(View& view, const std::string& url, std::optional<Duration> timeout);
  // How long a load of `url` takes to end, and whether it ends by timing out.
  std::pair<Duration, bool> loadTime(const std::string& url, std::optional<Duration> timeout) const;
  // The error a load of `url` meets before it commits, if any.
  std::optional<platform::Error> loadError(const std::string& url, bool timedOut);
  void commit(View& view, const std::string& url);
  void unloadDocument(View& view, std::optional<platform::Error> failPending);
  void sendMessage(View& view, const std::string& name, platform::JSONValue body,
                   const platform::FrameInfo& frame);
  void runScript(View& view, bool async, const std::string& body,
                 const platform::ScriptArguments& arguments,
                 std::optional<platform::FrameInfo> frame, std::vector<TraceField> fields,
                 platform::ScriptCompletion completion);
  void deliverScriptResult(std::uint64_t script, platform::ScriptCompletion completion,
                           platform::ScriptResult result);
  void markAnswered(std::uint64_t id);
  // Calls the view's navigation delegate now, or traces that it has none.
  void tellDelegate(View& view, std::string event, std::vector<TraceField> fields,
                    const DelegateCall& call);
  // The same, in a task of its own.
  void postToDelegate(View& view, std::string event, std::vector<TraceField> fields,
                      DelegateCall call);

  Device& device_;
  NetworkSettings network_;
  WebEngineSettings settings_;
  std::map<std::string, DocumentFactory> pages_;
  ScriptAnswer scriptAnswer_;
  std::vector<ScriptCall> scriptCalls_;
  std::map<std::uint64_t, platform::ScriptCompletion> heldScripts_;
  std::optional<platform::Error> failNext_;
  std::vector<std::weak_ptr<View>> views_;
  platform::Navigation nextNavigation_ = 1;
  std::uint64_t nextScript_ = 1;
  // The script a document is being asked to run, so that a scripted document records it under
  // the number the trace shows.
  std::uint64_t runningScript_ = 0;
  // Bumped when the app process ends, so that callbacks queued for it never run.
  std::uint64_t appEpoch_ = 0;
  // Set while the app process ends: its objects go first, and what they drop breaks no rule.
  bool appEnding_ = false;
  // Expires with the engine, for what the app may keep longer.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace velto::sim
