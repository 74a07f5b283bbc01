// The web view: configuration, the page-to-app message channel, navigation callbacks and scripts
// run in the page.
//
// Threads: every operation in this header is for the main thread only. The simulated phone
// checks sixteen of them and reports a call from another thread as a broken rule: making a
// configuration and a web view (through `System`), adding and removing a message handler, the
// web view's eleven operations below, and calling a navigation decision handler. Every callback
// (navigation delegate, message handler, script completion) comes on the main thread.
// No re-entry: no operation here calls back into the app before it returns; each callback is a
// run-loop task of its own. The one synchronous call goes the other way: the app calls a
// navigation decision handler, inside its delegate callback or later.
// When callbacks stop: with the app's process (nothing queued for it runs after it ends), with
// the web view (once it is gone, its delegate and handlers hear nothing more), and when the app
// lets go of a delegate or handler (both are held weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation.h"
#include "platform/ui.h"

namespace velto::platform {

// The web view's own errors (domain `WKErrorDomain`), with the platform's codes: what a script
// call or a view reports when the page threw, the content process ended or no frame matched.
inline constexpr std::string_view WKErrorDomain = "WKErrorDomain";
enum class WKError : long {
  unknown = 1,
  webContentProcessTerminated = 2,
  webViewInvalidated = 3,
  javaScriptExceptionOccurred = 4,
  javaScriptResultTypeIsUnsupported = 5,
  javaScriptInvalidFrameTarget = 11,
};

struct SecurityOrigin {
  std::string protocol;
  std::string host;
  // 0 stands for the protocol's default port.
  int port = 0;
  friend bool operator==(const SecurityOrigin&, const SecurityOrigin&) = default;
};

struct FrameInfo {
  bool isMainFrame = true;
  SecurityOrigin securityOrigin;
  friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

// A message a page posted. The body is the posted value converted: a string arrives as text, an
// object as a dictionary, a number as a number.
struct ScriptMessage {
  std::string name;
  JSONValue body;
  FrameInfo frameInfo;
};

enum class URLRequestCachePolicy : int {
  useProtocolCachePolicy = 0,
  reloadIgnoringLocalCacheData = 1,
  returnCacheDataElseLoad = 2,
  returnCacheDataDontLoad = 3,
};

struct URLRequest {
  std::optional<platform::URL> url;
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
  double timeoutInterval = 60.0;
};

enum class NavigationType : int {
  linkActivated = 0,
  formSubmitted = 1,
  backForward = 2,
  reload = 3,
  formResubmitted = 4,
  other = -1,
};

struct NavigationAction {
  URLRequest request;
  NavigationType navigationType = NavigationType::other;
  // Absent when the navigation asks for a new window.
  std::optional<FrameInfo> targetFrame;
  FrameInfo sourceFrame;
};

enum class NavigationActionPolicy : int { cancel = 0, allow = 1 };

// Identifies one navigation across its callbacks.
using Navigation = std::uint64_t;

// Media types that need a user action before they play (a bit set).
using AudiovisualMediaTypes = unsigned;
inline constexpr AudiovisualMediaTypes AudiovisualMediaTypeNone = 0;
inline constexpr AudiovisualMediaTypes AudiovisualMediaTypeAudio = 1;
inline constexpr AudiovisualMediaTypes AudiovisualMediaTypeVideo = 2;
inline constexpr AudiovisualMediaTypes AudiovisualMediaTypeAll = 3;

class UserContentController;

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(UserContentController& controller,
                                       const ScriptMessage& message) = 0;
};

// The page's message channels. Handlers are held weakly. Called on the main thread; a message
// reaches its handler on the main thread, in a task of its own, only while the handler is still
// registered under its name.
class UserContentController {
 public:
  virtual ~UserContentController() = default;
  virtual void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler,
                                       const std::string& name) = 0;
  virtual void removeScriptMessageHandlerForName(const std::string& name) = 0;
};

class WebViewConfiguration {
 public:
  explicit WebViewConfiguration(std::shared_ptr<UserContentController> userContentController)
      : userContentController_(std::move(userContentController)) {}

  void setAllowsInlineMediaPlayback(bool value) { allowsInlineMediaPlayback_ = value; }
  bool allowsInlineMediaPlayback() const { return allowsInlineMediaPlayback_; }
  void setMediaTypesRequiringUserActionForPlayback(AudiovisualMediaTypes types) {
    mediaTypesRequiringUserAction_ = types;
  }
  AudiovisualMediaTypes mediaTypesRequiringUserActionForPlayback() const {
    return mediaTypesRequiringUserAction_;
  }
  UserContentController& userContentController() const { return *userContentController_; }

 private:
  std::shared_ptr<UserContentController> userContentController_;
  bool allowsInlineMediaPlayback_ = false;
  AudiovisualMediaTypes mediaTypesRequiringUserAction_ = AudiovisualMediaTypeAll;
};

class WebView;

// Navigation callbacks, on the main thread, each in a task of its own; they stop when the web view
// goes or the app lets go of the delegate. The decision handler must be called exactly once, on
// the main thread, before or after the callback returns; one released uncalled is a broken rule.
// A navigation is decided before it starts; once started it ends in a commit or a failure. A
// failed load reports an `Error` in `URLErrorDomain` with a `URLError` code (cancelled when a newer
// navigation took its place), or in the engine's own domain.
class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  virtual void decidePolicyForNavigationAction(
      WebView& webView, const NavigationAction& action,
      std::function<void(NavigationActionPolicy)> decisionHandler) = 0;
  virtual void didStartProvisionalNavigation(WebView& webView, Navigation navigation) = 0;
  virtual void didFailProvisionalNavigation(WebView& webView, Navigation navigation,
                                            const Error& error) = 0;
  virtual void webViewWebContentProcessDidTerminate(WebView& webView) = 0;
};

enum class ContentWorld { page, defaultClient };

// What a script gave: an error, or a value (absent for undefined).
struct ScriptResult {
  std::optional<Error> error;
  std::optional<JSONValue> value;

  // Only the Boolean true counts, not the text "true", not 1.
  bool isTrue() const { return !error && value && value->is_bool() && value->get_bool(); }
};

using ScriptArguments = std::map<std::string, std::string>;
using ScriptCompletion = std::function<void(const ScriptResult&)>;

// The web view's scroll view, owned by its web view. Main thread only.
class ScrollView : public View {
 public:
  virtual void setBackgroundColor(Color color) = 0;
  // Absent until set.
  virtual std::optional<Color> backgroundColor() const = 0;
};

// A web view. Every operation is main-thread-only; a script's completion comes on the main
// thread, in a task of its own, and never once the web view or the app's process is gone.
class WebView : public View {
 public:
  virtual const WebViewConfiguration& configuration() const = 0;

  virtual void setOpaque(bool opaque) = 0;
  virtual void setBackgroundColor(Color color) = 0;
  virtual ScrollView& scrollView() = 0;
  virtual void setTintColor(Color color) = 0;
  // Held weakly.
  virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
  virtual void setAllowsBackForwardNavigationGestures(bool allows) = 0;

  virtual void loadRequest(const URLRequest& request) = 0;
  // The current page's address, if any.
  virtual std::optional<platform::URL> URL() const = 0;

  // Runs `body` as the body of an async function whose parameters are the argument names; each
  // argument is passed as a string value. No frame means the main frame. The completion may be
  // empty; it never runs for a promise that does not settle.
  virtual void callAsyncJavaScript(const std::string& body, const ScriptArguments& arguments,
                                   std::optional<FrameInfo> frame, ContentWorld world,
                                   ScriptCompletion completion) = 0;
  // Runs a script. The completion may be empty.
  virtual void evaluateJavaScript(const std::string& script, ScriptCompletion completion) = 0;
};

}  // namespace velto::platform
