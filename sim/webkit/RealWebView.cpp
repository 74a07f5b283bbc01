/*
 * Adapts a WebKitWebView in an off-screen window to the platform's web view: its set-up, the app's
 * calls and the results of scripts. Calls that act on the view first pass enter(), which turns
 * them away once the engine or app process has ended or on the wrong thread. WebKit's signals
 * reach free callbacks that forward to the view through a raw pointer, so the destructor must
 * disconnect them. A script goes through runScript(), waits under its id in scriptsInFlight_,
 * comes back in scriptDone() and ends in scriptFinished(), which posts the completion to the run
 * loop.
 */
#include "sim/webkit/RealWebView.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Errors.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/Content.h"
#include "sim/webkit/Errors.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

constexpr std::string_view kArea = area::web;
// The content world the platform's `defaultClient` stands for.
constexpr const char* kClientWorld = "velto-client";

// The signal data is the bare `this` given to g_signal_connect, with no reference held. It stays
// valid because the destructor disconnects these handlers before the view goes away.
RealWebView* self(gpointer data) {
  return static_cast<RealWebView*>(data);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  // TRUE tells WebKit that the decision is taken over and will be answered later. FALSE leaves it
  // to WebKit's default, which lets the load go on.
  return self(data)->decidePolicy(decision, type) ? TRUE : FALSE;
}
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  self(data)->loadChanged(event);
}
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  self(data)->loadFailed(uri != nullptr ? uri : "", error);
  return TRUE;  // no error page: the app shows its own
}
void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  self(data)->processTerminated();
}
gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  return self(data)->userMessage(message) ? TRUE : FALSE;
}
void onUri(GObject*, GParamSpec*, gpointer data) {
  self(data)->uriChanged();
}

// A script call's way back: the view may be gone when WebKit answers.
struct ScriptCall {
  // Weak, so a running script does not keep the view alive. When the view is gone, the completion
  // is dropped without being called.
  std::weak_ptr<RealWebView> view;
  std::uint64_t id;
  platform::ScriptCompletion completion;
  // Picks the finish function in scriptDone: each of WebKit's two ways to start a script must be
  // ended by its own.
  bool async;
};

void scriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that runScript gave up with `new`, so the call is freed on every path
  // out.
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  auto* webView = WEBKIT_WEB_VIEW(source);
  // The finish call runs even when the view is gone, because it hands over the value or the error
  // that has to be released below.
  JSCValue* value =
      call->async ? webkit_web_view_call_async_javascript_function_finish(webView, result, &error)
                  : webkit_web_view_evaluate_javascript_finish(webView, result, &error);
  auto view = call->view.lock();
  if (view) {
    view->scriptFinished(call->id, call->completion, scriptResult(value, error));
  }
  if (value != nullptr) {
    g_object_unref(value);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
}

}  // namespace

// The controller is looked up through config_, not the parameter, which has been moved from by
// then. This relies on config_ being declared before controller_ in the class.
RealWebView::RealWebView(WebKitEngine& owner, platform::Rect frame,
                         std::shared_ptr<platform::WebViewConfiguration> config)
    : owner_(owner),
      engine_(owner.flag()),
      process_(owner.device().appProcess()),
      frame_(frame),
      config_(std::move(config)),
      controller_(owner.controllerOf(config_->userContentController())),
      cancellable_(g_cancellable_new()) {
  if (controller_ == nullptr) {
    // A controller the engine did not make reaches no handler: the view gets an empty one.
    ownController_ = std::make_shared<RealContentController>(owner);
    // controller_ is a plain pointer. In this case ownController_ is what keeps its target alive
    // for as long as the view.
    controller_ = ownController_.get();
  }
  // The new widget starts with a floating reference, which the container takes over when the view
  // is added. From then on the window owns the view, and view_ is only a borrowed pointer.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context(),
                                       "user-content-manager", controller_->manager(), nullptr));
  auto* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_media_playback_requires_user_gesture(
      settings,
      config_->mediaTypesRequiringUserActionForPlayback() != platform::AudiovisualMediaTypeNone);
  window_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(frame.width),
                              static_cast<int>(frame.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  // Connected last, when every field the handlers read has been set.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(onUri), this);
}

RealWebView::~RealWebView() {
  // Ends scripts still running. Their callbacks arrive later, find the weak pointer expired and
  // only free what they hold.
  g_cancellable_cancel(cancellable_);
  // Must come before the window is destroyed: tearing down the web view can still emit signals,
  // and they would reach a half-destroyed object.
  g_signal_handlers_disconnect_by_data(view_, this);
  for (auto& navigation : provisional_) {
    if (navigation.timer != 0) {
      g_source_remove(navigation.timer);
    }
  }
  // Destroys the web view along with its window, so view_ must not be used after this.
  gtk_widget_destroy(window_);
  g_object_unref(cancellable_);
}

// ---------------------------------------------------------------------------------------------
// What the app calls.

const platform::WebViewConfiguration& RealWebView::configuration() const {
  owner_.device().requireMainThread(kArea, "configuration");
  return *config_;
}

void RealWebView::setOpaque(bool opaque) {
  if (enter("setOpaque")) {
    opaque_ = opaque;
    log("setOpaque", {{"opaque", text::yesNo(opaque)}});
  }
}

void RealWebView::setBackgroundColor(platform::Color color) {
  if (!enter("setBackgroundColor")) {
    return;
  }
  background_ = color;
  log("setBackgroundColor", {{"color", text::color(color)}});
  // An opaque view ignores the colour's own alpha: 0.5 becomes 1.0 while opaque_ is true and stays
  // 0.5 otherwise. The flag is read at this call.
  const GdkRGBA rgba{color.red, color.green, color.blue, opaque_ ? 1.0 : color.alpha};
  webkit_web_view_set_background_color(view_, &rgba);
}

platform::ScrollView& RealWebView::scrollView() {
  // The result is not used, since a reference has to be returned either way. The call is here for
  // the thread check and to trace a pending scroll view change.
  enter("scrollView");
  return scrollView_;
}

void RealWebView::setTintColor(platform::Color color) {
  if (enter("setTintColor")) {
    tint_ = color;
    log("setTintColor", {{"color", text::color(color)}});
  }
}

void RealWebView::setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) {
  if (enter("setNavigationDelegate")) {
    delegate_ = std::move(delegate);
    log("setNavigationDelegate", {{"delegate", delegate_.expired() ? "none" : "set"}});
  }
}

void RealWebView::setAllowsBackForwardNavigationGestures(bool allows) {
  // A desktop web view has no swipe gestures: recorded and traced only.
  if (enter("setAllowsBackForwardNavigationGestures")) {
    gestures_ = allows;
    log("setAllowsBackForwardNavigationGestures", {{"allows", text::yesNo(allows)}});
  }
}

void RealWebView::loadRequest(const platform::URLRequest& request) {
  if (!enter("loadRequest")) {
    return;
  }
  log("loadRequest", {{"url", request.url ? request.url->absoluteString() : "none"},
                      {"cachePolicy", text::cachePolicy(request.cachePolicy)},
                      {"timeout", fmt::format("{}s", request.timeoutInterval)}});
  if (!request.url) {
    owner_.device().log(kArea, Direction::world, "nothing to load (no URL)");
    return;
  }
  const auto url = request.url->absoluteString();
  // Recorded before WebKit is asked, so that decidePolicy can recognise the load as the app's own
  // and pick up its timeout. The address is normalised because takeExpected compares normalised
  // addresses; one that cannot be normalised is kept as given.
  expected_.push_back({WebEngine::normalize(url).value_or(url), request.timeoutInterval});
  auto* uriRequest = webkit_uri_request_new(url.c_str());
  applyCachePolicy(uriRequest, request.cachePolicy);
  webkit_web_view_load_request(view_, uriRequest);
  // WebKit holds its own reference for the load, so this one is given back.
  g_object_unref(uriRequest);
  owner_.touch();
}

std::optional<platform::URL> RealWebView::URL() const {
  owner_.device().requireMainThread(kArea, "URL");
  return url_;
}

void RealWebView::callAsyncJavaScript(const std::string& body,
                                      const platform::ScriptArguments& arguments,
                                      std::optional<platform::FrameInfo> frame,
                                      platform::ContentWorld world,
                                      platform::ScriptCompletion completion) {
  if (!enter("callAsyncJavaScript")) {
    return;
  }
  auto fields = text::scriptCall(body, arguments);
  if (frame && !frame->isMainFrame) {
    // WebKitGTK runs scripts in the main frame only: a subframe cannot be targeted.
    fields.push_back({"frame", "subframe"});
    // A refused call still gets an id, so that the trace can pair the call with its result.
    const auto id = owner_.nextScript();
    fields.push_back({"script", std::to_string(id)});
    log("callAsyncJavaScript", std::move(fields));
    scriptFinished(id, completion,
                   {webKitError(WebKitError::javaScriptInvalidFrameTarget,
                                "JavaScript execution targeted a frame that could not be found"),
                    std::nullopt});
    return;
  }
  if (world == platform::ContentWorld::defaultClient) {
    fields.push_back({"world", "defaultClient"});
  }
  runScript(true, body, arguments, world, std::move(fields), std::move(completion));
}

void RealWebView::evaluateJavaScript(const std::string& script,
                                     platform::ScriptCompletion completion) {
  if (enter("evaluateJavaScript")) {
    runScript(false, script, {}, platform::ContentWorld::page, {{"source", script}},
              std::move(completion));
  }
}

// The gate for the app's calls. The liveness test comes first, so a call made after the end is
// dropped without a thread check. A caller that gets false must return without touching WebKit,
// and a script's completion is then not called.
bool RealWebView::enter(std::string_view operation) {
  if (!alive() || !owner_.device().requireMainThread(kArea, operation)) {
    return false;
  }
  // The app changes the scroll view directly, without passing through this class. The change is
  // noticed and traced at the next call that enters here.
  if (auto color = scrollView_.takeChange()) {
    log("scrollView setBackgroundColor", {{"color", text::color(*color)}});
  }
  return true;
}

void RealWebView::log(std::string event, std::vector<TraceField> fields) {
  owner_.device().log(kArea, Direction::toPlatform, std::move(event), std::move(fields));
}

std::optional<platform::Error> RealWebView::unableToRun() const {
  // Tested before the address, because url_ keeps its value when the content process ends. The
  // other order would miss the ended process.
  if (processEnded_) {
    return webKitError(WebKitError::webContentProcessTerminated, "The web content process ended");
  }
  if (!url_) {
    return webKitError(WebKitError::unknown, "No document is loaded");
  }
  return std::nullopt;
}

void RealWebView::runScript(bool async, const std::string& body,
                            const platform::ScriptArguments& arguments,
                            platform::ContentWorld world, std::vector<TraceField> fields,
                            platform::ScriptCompletion completion) {
  const auto id = owner_.nextScript();
  fields.push_back({"script", std::to_string(id)});
  log(async ? "callAsyncJavaScript" : "evaluateJavaScript", std::move(fields));
  if (auto error = unableToRun()) {
    // Even an immediate failure goes through scriptFinished, so the app gets its completion from a
    // later task and not from inside its own call.
    scriptFinished(id, completion, {std::move(error), std::nullopt});
    return;
  }
  // Keeps busy() true until scriptFinished removes the id.
  scriptsInFlight_.insert(id);
  owner_.touch();
  // WebKit carries this as plain callback data, and scriptDone frees it. The completion has been
  // moved into it, so the local one must not be used below.
  auto* call = new ScriptCall{weak_from_this(), id, std::move(completion), async};
  // A null world name means the page's own world, where the script shares globals with the page's
  // scripts.
  const char* worldName = world == platform::ContentWorld::defaultClient ? kClientWorld : nullptr;
  if (!async) {
    webkit_web_view_evaluate_javascript(view_, body.c_str(), -1, worldName, nullptr, cancellable_,
                                        scriptDone, call);
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : arguments) {
    // Passed as values: the text never becomes code.
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                 g_variant_builder_end(&builder), worldName,
                                                 nullptr, cancellable_, scriptDone, call);
}

void RealWebView::scriptFinished(std::uint64_t id, const platform::ScriptCompletion& completion,
                                 platform::ScriptResult result) {
  owner_.touch();
  // Scripts refused before they started were not inserted, and erasing an absent id does nothing.
  scriptsInFlight_.erase(id);
  // The completion and result are copied into the task, since the caller's ScriptCall is freed as
  // soon as this method returns.
  auto task = [this, id, completion, result = std::move(result)] {
    std::vector<TraceField> fields{{"script", std::to_string(id)}};
    for (auto& field : text::scriptResult(result)) {
      fields.push_back(std::move(field));
    }
    if (!completion) {
      owner_.device().log(kArea, Direction::world, "script finished (no result asked for)",
                          std::move(fields));
      return;
    }
    owner_.device().log(kArea, Direction::toApp, "script result", std::move(fields));
    completion(result);
  };
  owner_.device().loop().post(whileShown(std::move(task)));
}

}  // namespace velto::sim::webkit
