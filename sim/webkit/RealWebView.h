// A web view of the real engine: a WebKitWebView in an off-screen window, the back end of the
// front's web view (sim/web/WebView). WebKit's signals become reports to the front, which makes
// them the platform's callbacks: policy decisions (the decision handler answers WebKit's
// decision), the start of a navigation, its failure with the platform's URL error codes, the end
// of the content process, and the messages, console lines and errors the extension sends with
// their frame.
//
// WebKitGTK does not say which frame a navigation targets. Navigations this engine started (the
// app's loads, the one a tap or a form submission starts while its click runs) are known to be the
// main frame's; any other is offered to the app as a subframe's, so that a decision against it
// never hands it to the system (fail closed). For the same reason only the navigation a tap starts
// is a tapped link's (linkActivated): a link the page clicks by itself is its own navigation.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"
#include "sim/web/Backend.h"
#include "sim/webkit/Conversions.h"

namespace velto::sim::webkit {

class WebKitEngine;
class RealContentController;

class RealWebView final : public BackendView, public std::enable_shared_from_this<RealWebView> {
 public:
  RealWebView(WebKitEngine& engine, ViewEvents& events, platform::Rect frame,
              const platform::WebViewConfiguration& config, RealContentController* controller);
  ~RealWebView() override;
  RealWebView(const RealWebView&) = delete;
  RealWebView& operator=(const RealWebView&) = delete;

  // BackendView
  void load(const platform::URLRequest& request) override;
  std::optional<platform::URL> url() const override { return url_; }
  bool showsPage() const override { return url_.has_value() && !processEnded_; }
  std::optional<std::string> documentURL() const override;
  void runScript(Script script, platform::ScriptCompletion completion) override;
  void missingGlobals(const std::vector<std::string>& names, MissingGlobals done) override;
  void setBackgroundColor(platform::Color color, bool opaque) override;
  void navigateAsPage(const std::string& url, platform::NavigationType type, LinkTarget target,
                      bool byUser) override;
  void postAsFrame(const std::string& handler, platform::JSONValue body,
                   const platform::FrameInfo& frame) override;
  // Runs `source` as the page's own script; false when no page is shown.
  bool runPageScript(const std::string& source) override;
  void evaluateForTool(const std::string& script, ToolAnswered done) override;
  bool endContentProcess() override;
  void appEnded() override;

  // The engine's side.
  WebKitWebView* webView() const { return view_; }
  bool alive() const { return engine_->alive() && process_->alive(); }
  bool busy() const {
    return !provisional_.empty() || !scriptsInFlight_.empty() || !expected_.empty() ||
           *undecided_ > 0 || userAction_.has_value();
  }

  // WebKit's signals.
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void loadChanged(WebKitLoadEvent event);
  void loadFailed(const std::string& uri, GError* error);
  void processTerminated();
  bool userMessage(WebKitUserMessage* message);
  void uriChanged();
  // The script error of a wrapped body that threw, its place through the source map.
  platform::ScriptResult thrownResult(const ThrownInPage& thrown);
  void scriptFinished(std::uint64_t id, const platform::ScriptCompletion& completion,
                      platform::ScriptResult result);
  // A script of the tool's ended; with `act`, the script of that user's act.
  void toolScriptEnded(std::optional<std::uint64_t> act);

  // The page's clock (RealWebViewClock.cpp). What keeps the view busy apart from its clock (a
  // load, a decision the app has not made, the tool's act, resources loading); empty when nothing.
  // While `networkWaits` (requests wait for the phone's time, none is under way), loads and
  // resources are taken to be those requests.
  std::string busyWith(bool networkWaits) const;
  // Whether the load under way has had a request reach the proxy since it started (or waited
  // long enough for one: a load answered from the cache never sends one).
  bool loadReachedNetwork() const;
  // What the page's clock is busy with: an answer awaited, or work under way in the page, or a
  // state older than the engine's last activity `generation` (then it is asked again). Empty when
  // the page has nothing under way (or only what may be requests that wait for the phone's time,
  // with `networkWaits`) and its next due time is known.
  std::string clockBusy(std::uint64_t generation, bool networkWaits);
  // The page's next due callback, as last read.
  std::optional<TimePoint> clockDue() const;
  // Every frame's clock moves to `now`; with `fire`, each fires one callback due.
  void clockTo(TimePoint now, bool fire);
  void clockAnswered(double due, unsigned pending, unsigned local, bool failed);
  // Whether a clock message has not been answered yet (so the page may not have the time sent).
  bool clockAsked() const { return clock_.awaited > 0; }

 private:
  struct Provisional {
    platform::Navigation id;
    std::string url;
    guint timer = 0;
    // On the phone's virtual time, the time-out is a task of its run loop.
    std::optional<RunLoop::TaskId> task;
    bool timedOut = false;
    // The page asked for it: its address is the page's text in the trace.
    bool byPage = false;
  };
  struct Expected {
    std::string url;
    std::optional<double> timeout;
  };

  template <class Task>
  auto whileShown(Task task) const {
    return sim::whileShown(events_.flags(), std::move(task));
  }
  // The user taps a link to `url` in the page (main frame or a new window).
  void tapLink(const std::string& url, bool newWindow);
  // The user submits a form of the page that is sent to `url`.
  void submitForm(const std::string& url);
  // The page makes a subframe that loads `url`.
  void addSubframe(const std::string& url);
  // The page's own script sends the main frame (or a new window) to `url`.
  void navigateByScript(const std::string& url, bool newWindow);
  void askApp(WebKitPolicyDecision* decision, const platform::NavigationAction& action,
              TraceFields fields);
  std::optional<Expected> takeExpected(const std::string& url);
  void startTimer(Provisional& navigation, double seconds);
  std::optional<platform::Error> unableToRun() const;
  // What the user does in the page: tapping a link (main frame or new window) or submitting a form.
  enum class UserAct { link, newWindowLink, form };
  // The user's act under way: its script is running. The first navigation that fits it (its kind,
  // its address, with the user's gesture) is the one it started; no other is the user's.
  struct UserAction {
    std::uint64_t id = 0;
    UserAct act = UserAct::link;
    std::string url;
  };
  // Gives the scripted page's stand-in the answers to `script`.
  void answerAsStandIn(const Script& script);
  // Whether a frame announced a navigation to `url` (the main frame, or another), and the
  // announcements before it are dropped.
  std::optional<bool> takeAnnounced(const std::string& url);
  // Whether the navigation asked for is the user's act under way; then the act is over.
  bool takeUserAction(WebKitPolicyDecisionType type, WebKitNavigationAction* navigation,
                      const std::string& uri);
  // Runs `body` as an async function of `arguments` (a floating a{sv}) in `world` (null: the
  // page's), answering nobody. When it ends, the user's act `act` (if any) is over.
  void runToolScript(const char* body, GVariant* arguments, const char* world,
                     std::optional<std::uint64_t> act = std::nullopt);
  // `url` resolved against the page shown and normalised.
  std::string resolved(const std::string& url) const;
  void clearProvisional();

  WebKitEngine& owner_;
  ViewEvents& events_;
  std::shared_ptr<const SafetyFlag> engine_;
  std::shared_ptr<const SafetyFlag> process_;
  // A controller the engine did not make reaches no handler: the view gets an empty manager.
  WebKitUserContentManager* ownManager_ = nullptr;
  GtkWidget* window_;
  WebKitWebView* view_;
  GCancellable* cancellable_;
  std::optional<platform::URL> url_;
  bool processEnded_ = false;
  std::vector<Expected> expected_;
  std::vector<Provisional> provisional_;
  // The timeout of the app's load whose decision came last, for its start.
  std::optional<double> pendingTimeout_;
  std::optional<std::string> decidedURL_;
  // When the last main-frame load started, and how many requests had reached the proxy by then.
  struct LoadStart {
    std::chrono::steady_clock::time_point at;
    std::uint64_t arrived = 0;
  };
  std::optional<LoadStart> loadStarted_;
  // How many requests had reached the proxy when the app last allowed a navigation.
  std::optional<std::uint64_t> arrivedAtAllow_;
  static constexpr std::chrono::milliseconds kRequestReaches{1000};
  // When the app last allowed a main-frame navigation that has not started yet.
  std::optional<std::chrono::steady_clock::time_point> allowedAt_;
  static constexpr std::chrono::milliseconds kStartAfterAllow{200};
  // Whether the navigation decided last targets the main frame (a redirect of it does too).
  bool decidedMain_ = false;
  // Navigations a page's frame announced before their policy request: (address, main frame),
  // oldest first.
  std::vector<std::pair<std::string, bool>> announced_;
  // Neither the app nor the user asked for the navigation decided last: the page did.
  bool decidedByPage_ = false;
  // The page asked for the document shown.
  bool shownByPage_ = false;
  // Decisions the app has not answered yet. An allowed one is no longer counted: a subframe's
  // load that follows it says nothing to the view, so it cannot keep the view busy.
  std::shared_ptr<int> undecided_ = std::make_shared<int>(0);
  std::set<std::uint64_t> scriptsInFlight_;
  std::optional<UserAction> userAction_;
  std::uint64_t nextUserAction_ = 1;
  // The tool's scripts not answered yet (acts, `page run`).
  int toolScripts_ = 0;

  // Connects the signals the clock's side reads.
  void watchResources();
  // What the page's clock last said, and whether an answer is awaited.
  struct ClockState {
    int awaited = 0;
    // The engine's activity when the question was asked, and when the answer came (absent: the
    // answer is older than something since, or none came yet).
    std::uint64_t askedAt = 0;
    std::optional<std::uint64_t> readAt;
    std::optional<TimePoint> due;
    unsigned pending = 0;
    // Of the work under way, what runs in the page on the real clock (a gesture's timer).
    unsigned local = 0;
  };
  ClockState clock_;
  int resourcesLoading_ = 0;
};

}  // namespace velto::sim::webkit
