// The web view the app holds, whatever engine shows its pages: the platform's face written once.
// It checks the main thread, traces every call, records what the app set on it, holds the
// navigation delegate and its decision handlers, and hands the rest to its back end's view
// (Backend.h), whose reports it turns into the app's callbacks. It lives while its engine and the
// app process that made it live.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/trace/Trace.h"
#include "sim/web/Backend.h"

namespace velto::sim {

class Kernel;
class MessageChannels;
class WebEngine;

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
class PhoneScrollView final : public platform::ScrollView {
 public:
  void setBackgroundColor(platform::Color color) override { color_ = color; }
  std::optional<platform::Color> backgroundColor() const override { return color_; }
  // The colour set since the last time this was asked, if it differs from the one reported then.
  std::optional<platform::Color> takeChange();

 private:
  std::optional<platform::Color> color_;
  std::optional<platform::Color> reported_;
};

// The window properties a script calls as `window.NAME(…)` or `window.NAME?.(…)`, each once.
std::vector<std::string> calledGlobals(std::string_view body);

class PhoneWebView final : public platform::WebView,
                           public ViewEvents,
                           public std::enable_shared_from_this<PhoneWebView> {
 public:
  PhoneWebView(WebEngine& engine, platform::Rect frame,
               std::shared_ptr<platform::WebViewConfiguration> config);
  ~PhoneWebView() override;
  PhoneWebView(const PhoneWebView&) = delete;
  PhoneWebView& operator=(const PhoneWebView&) = delete;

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

  // ViewEvents
  Flags flags() const override;
  bool hasDelegate() const override { return !delegate_.expired(); }
  std::vector<std::string> handlerNames() const override;
  void decidePolicy(const platform::NavigationAction& action, TraceFields fields,
                    std::function<void(platform::NavigationActionPolicy)> apply) override;
  void tellDelegate(std::string_view event, TraceFields fields, const DelegateCall& call) override;
  void postToDelegate(std::string_view event, TraceFields fields, DelegateCall call) override;
  void committed(TraceField url, const std::string& kind, std::optional<int> status) override;
  void message(const std::string& name, platform::JSONValue body,
               const platform::FrameInfo& frame) override;
  void consoleLine(const std::string& level, const std::string& text, bool mainFrame) override;
  void pageError(const PageError& error, bool mainFrame) override;

  // The engine's side.
  // Its engine and the app process that made it still live.
  bool alive() const { return engine_->alive() && process_->alive(); }
  BackendView& backend() const { return *backend_; }
  WebViewAppearance appearance() const;
  // The app process has ended: the view stops and forgets its delegate.
  void appEnded();

 private:
  // Alive and called on the main thread (a broken rule otherwise).
  bool usable(std::string_view operation) const;
  // The same, for an operation of the app's that may change the page: a colour given to the
  // scroll view since the app's last call is traced first.
  bool enter(std::string_view operation);
  void log(std::string_view event, TraceFields fields);
  void runScript(bool async, const std::string& body, const platform::ScriptArguments& arguments,
                 std::optional<platform::FrameInfo> frame, platform::ContentWorld world,
                 TraceFields fields, platform::ScriptCompletion completion);

  WebEngine& web_;
  Kernel& kernel_;
  std::shared_ptr<const SafetyFlag> engine_;
  std::shared_ptr<const SafetyFlag> process_;
  platform::Rect frame_;
  std::shared_ptr<platform::WebViewConfiguration> config_;
  // The configuration's channels, or some of the view's own when the app gave a controller the
  // engine did not make.
  std::shared_ptr<MessageChannels> ownChannels_;
  MessageChannels* channels_ = nullptr;
  PhoneScrollView scrollView_;
  bool opaque_ = true;
  std::optional<platform::Color> background_;
  std::optional<platform::Color> tint_;
  bool gestures_ = false;
  std::weak_ptr<platform::NavigationDelegate> delegate_;
  Lifetime lifetime_;
  // Last: it goes first, while what it reports to still stands.
  std::shared_ptr<BackendView> backend_;
};

}  // namespace velto::sim
