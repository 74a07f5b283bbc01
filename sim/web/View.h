// A web view of the simulated engine, with its scroll view: what the app set on it, its
// navigation delegate, its committed address and document, and its loader. Its state is its
// own; the engine and the loader change it through the operations below. It lives while its
// engine and the app process that made it live.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/trace/Trace.h"
#include "sim/web/Loader.h"

namespace velto::sim {

class DocHost;
class MessageChannels;
struct WebContext;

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

// It records the colour the app gives it; its web view traces the change at the app's next call
// on the web view, which comes in the same task.
class SimScrollView final : public platform::ScrollView {
 public:
  void setBackgroundColor(platform::Color color) override { color_ = color; }
  std::optional<platform::Color> backgroundColor() const override { return color_; }
  // The colour set since the last time this was asked, if it differs from the one reported then.
  std::optional<platform::Color> takeChange();

 private:
  std::optional<platform::Color> color_;
  std::optional<platform::Color> reported_;
};

class SimWebView final : public platform::WebView, public std::enable_shared_from_this<SimWebView> {
 public:
  SimWebView(WebContext& web, platform::Rect frame,
             std::shared_ptr<platform::WebViewConfiguration> config);
  ~SimWebView() override;
  SimWebView(const SimWebView&) = delete;
  SimWebView& operator=(const SimWebView&) = delete;

  // platform::WebView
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

  // Its engine and the app process that made it still live.
  bool alive() const { return engine_->alive() && process_->alive(); }
  // `task`, which does nothing once the view, its engine or the app process has gone.
  template <class Task>
  auto whileShown(Task task) const {
    return safeTask(process_, safeTask(engine_, lifetime_.wrap(std::move(task))));
  }

  MessageChannels& channels() const { return *channels_; }
  std::shared_ptr<platform::NavigationDelegate> delegate() const { return delegate_.lock(); }
  // The committed document, if any.
  const DocHost* document() const { return doc_.get(); }
  platform::FrameInfo mainFrame() const;
  WebViewAppearance appearance() const;

  // A navigation as the page (or the user in it) starts one: `url` as written in the page.
  // `byPage`: the page asked for it, so its address is the page's text in the trace.
  void navigateFromPage(const std::string& url, platform::NavigationType type, LinkTarget target,
                        bool byPage);
  // What the page posts to the app's handler `name` as `frame`.
  void sendMessage(const std::string& name, platform::JSONValue body,
                   const platform::FrameInfo& frame);
  // Runs JavaScript as the page's own code. False when no page with script is shown.
  bool runPageScript(const std::string& source);

  // The loader's side: a new document is committed at `url`, or the shown one moves to another
  // fragment of its address.
  // `byPage`: the address is the page's text (`Loader::Pending::byPage`).
  void commit(const std::string& url, bool byPage);
  void moveWithinDocument(const std::string& url);

  // Stops all the view does: the load under way is abandoned as `how` says and the document is
  // unloaded, its pending scripts failing with `failPending` when given.
  void stop(Loader::Abandon how, std::optional<platform::Error> failPending);
  // The web content process ends: the document goes and the delegate is told. A view that
  // neither shows nor loads a page has no process to lose; false then.
  bool endContentProcess();
  // The app process has ended: the view stops and forgets its delegate.
  void appEnded();

  using DelegateCall = std::function<void(platform::NavigationDelegate&, platform::WebView&)>;
  // Calls the navigation delegate now, or traces that there is none.
  void tellDelegate(std::string event, std::vector<TraceField> fields, const DelegateCall& call);
  // The same, in a task of its own.
  void postToDelegate(std::string event, std::vector<TraceField> fields, DelegateCall call);

 private:
  // Alive and called on the main thread (a broken rule otherwise).
  bool usable(std::string_view operation) const;
  // The same, for an operation of the app's that may change the page: a colour given to the
  // scroll view since the app's last call is traced first.
  bool enter(std::string_view operation);
  void log(std::string event, std::vector<TraceField> fields);
  void runScript(bool async, const std::string& body, const platform::ScriptArguments& arguments,
                 std::optional<platform::FrameInfo> frame, std::vector<TraceField> fields,
                 platform::ScriptCompletion completion);
  void unload(std::optional<platform::Error> failPending);

  WebContext& web_;
  std::shared_ptr<const SafetyFlag> engine_;
  std::shared_ptr<const SafetyFlag> process_;
  platform::Rect frame_;
  std::shared_ptr<platform::WebViewConfiguration> config_;
  // The configuration's channels, or none of the engine's own when the app gave a controller the
  // engine did not make.
  std::shared_ptr<MessageChannels> ownChannels_;
  MessageChannels* channels_ = nullptr;
  SimScrollView scrollView_;
  bool opaque_ = true;
  std::optional<platform::Color> background_;
  std::optional<platform::Color> tint_;
  bool gestures_ = false;
  std::weak_ptr<platform::NavigationDelegate> delegate_;
  // The committed URL; it stays when the content process ends.
  std::optional<platform::URL> url_;
  std::shared_ptr<DocHost> doc_;
  bool processEnded_ = false;
  Loader loader_;
  Lifetime lifetime_;
};

}  // namespace velto::sim
