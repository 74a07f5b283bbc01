// A web view of the real engine: a WebKitWebView in an off-screen window, adapted to the
// platform's web view. WebKit's signals become the platform's callbacks, each in a run-loop task
// of its own: policy decisions (the decision handler answers WebKit's decision), the start of a
// navigation, its failure with the platform's URL error codes, the end of the content process,
// and the messages the extension sends with their frame.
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
#include "sim/trace/Trace.h"
#include "sim/web/View.h"

namespace velto::sim::webkit {

class WebKitEngine;
class RealContentController;

class RealWebView final : public platform::WebView,
                          public std::enable_shared_from_this<RealWebView> {
 public:
  RealWebView(WebKitEngine& engine, platform::Rect frame,
              std::shared_ptr<platform::WebViewConfiguration> config);
  ~RealWebView() override;
  RealWebView(const RealWebView&) = delete;
  RealWebView& operator=(const RealWebView&) = delete;

  const platform::WebViewConfiguration& configuration() const override;
  void setOpaque(bool opaque) override;
  void setBackgroundColor(platform::Color color) override;
  platform::ScrollView& scrollView() override;
  void setTintColor(platform::Color color) override;
  void setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) override;
  void setAllowsBackForwardNavigationGestures(bool allows) override;
  void loadRequest(const platform::URLRequest& request) override;
  std::optional<platform::URL> URL() const override;
  void callAsyncJavaScript(const std::string& body, const platform::ScriptArguments& arguments,
                           std::optional<platform::FrameInfo> frame, platform::ContentWorld world,
                           platform::ScriptCompletion completion) override;
  void evaluateJavaScript(const std::string& script,
                          platform::ScriptCompletion completion) override;

  // The engine's side.
  std::shared_ptr<const SafetyFlag> shownFlag() const { return lifetime_.flag(); }
  bool alive() const { return engine_->alive() && process_->alive(); }
  bool showsPage() const { return url_.has_value() && !processEnded_; }
  bool busy() const {
    return !provisional_.empty() || !scriptsInFlight_.empty() || !expected_.empty() ||
           *undecided_ > 0 || userAction_.has_value();
  }
  WebViewAppearance appearance() const;
  // The user taps a link to `url` in the page (main frame or a new window).
  void tapLink(const std::string& url, bool newWindow);
  // The user submits a form of the page that is sent to `url`.
  void submitForm(const std::string& url);
  // The page makes a subframe that loads `url`.
  void addSubframe(const std::string& url);
  // The page's own script sends the main frame (or a new window) to `url`.
  void navigateByScript(const std::string& url, bool newWindow);
  // Runs `source` as the page's own script; false when no page is shown.
  bool runPageScript(const std::string& source);
  void terminateContentProcess();
  void postAsFrame(const std::string& handler, platform::JSONValue body,
                   const platform::FrameInfo& frame);
  void appEnded();

  // WebKit's signals.
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void loadChanged(WebKitLoadEvent event);
  void loadFailed(const std::string& uri, GError* error);
  void processTerminated();
  bool userMessage(WebKitUserMessage* message);
  void uriChanged();
  void scriptFinished(std::uint64_t id, const platform::ScriptCompletion& completion,
                      platform::ScriptResult result);
  // The script of the user's act `id` ended.
  void userActionEnded(std::uint64_t id);

 private:
  struct Provisional {
    platform::Navigation id;
    std::string url;
    guint timer = 0;
    bool timedOut = false;
    // The page asked for it: its address is the page's text in the trace.
    bool byPage = false;
  };
  struct Expected {
    std::string url;
    std::optional<double> timeout;
  };

  bool enter(std::string_view operation);
  void log(std::string event, std::vector<TraceField> fields);
  using DelegateCall = std::function<void(platform::NavigationDelegate&, platform::WebView&)>;
  void postToDelegate(std::string event, std::vector<TraceField> fields, DelegateCall call);
  template <class Task>
  auto whileShown(Task task) const {
    return safeTask(process_, safeTask(engine_, lifetime_.wrap(std::move(task))));
  }
  void askApp(WebKitPolicyDecision* decision, const platform::NavigationAction& action,
              std::vector<TraceField> fields);
  std::optional<Expected> takeExpected(const std::string& url);
  void startTimer(Provisional& navigation, double seconds);
  void runScript(bool async, const std::string& body, const platform::ScriptArguments& arguments,
                 platform::ContentWorld world, std::vector<TraceField> fields,
                 platform::ScriptCompletion completion);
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
  std::shared_ptr<const SafetyFlag> engine_;
  std::shared_ptr<const SafetyFlag> process_;
  platform::Rect frame_;
  std::shared_ptr<platform::WebViewConfiguration> config_;
  std::shared_ptr<RealContentController> ownController_;
  RealContentController* controller_;
  GtkWidget* window_;
  WebKitWebView* view_;
  GCancellable* cancellable_;
  SimScrollView scrollView_;
  bool opaque_ = true;
  std::optional<platform::Color> background_;
  std::optional<platform::Color> tint_;
  bool gestures_ = false;
  std::weak_ptr<platform::NavigationDelegate> delegate_;
  std::optional<platform::URL> url_;
  bool processEnded_ = false;
  std::vector<Expected> expected_;
  std::vector<Provisional> provisional_;
  // The timeout of the app's load whose decision came last, for its start.
  std::optional<double> pendingTimeout_;
  std::optional<std::string> decidedURL_;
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
  Lifetime lifetime_;
};

}  // namespace velto::sim::webkit
