#include "sim/webkit/RealWebView.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>

#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"
#include "sim/web/ErrorPlace.h"
#include "sim/web/Errors.h"
#include "sim/web/Urls.h"
#include "sim/web/WebView.h"
#include "sim/webkit/Content.h"
#include "sim/webkit/Conversions.h"
#include "sim/webkit/PhoneWindow.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

// The frames' navigate events tell the view which frame a navigation is for (the policy request
// does not): WebKitGTK has them behind a feature, off by default.
void enableNavigationEvents(::WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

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
  std::weak_ptr<RealWebView> view;
  std::uint64_t id;
  platform::ScriptCompletion completion;
  bool async;
  // Its body is wrapped to say where what it throws was thrown (`placedScriptBody`).
  bool placed = false;
};

void scriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  auto* webView = WEBKIT_WEB_VIEW(source);
  JSCValue* value =
      call->async ? webkit_web_view_call_async_javascript_function_finish(webView, result, &error)
                  : webkit_web_view_evaluate_javascript_finish(webView, result, &error);
  auto view = call->view.lock();
  if (view) {
    const auto thrown = call->placed ? thrownInPage(error) : std::nullopt;
    view->scriptFinished(call->id, call->completion,
                         thrown ? view->thrownResult(*thrown) : scriptResult(value, error));
  }
  if (value != nullptr) {
    g_object_unref(value);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
}

// The page's answer to which globals it lacks: a JSON array of their names.
struct GlobalsProbe {
  std::weak_ptr<RealWebView> view;
  BackendView::MissingGlobals done;
};

void globalsProbed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<GlobalsProbe> probe(static_cast<GlobalsProbe*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr && error == nullptr && !probe->view.expired() &&
      jsc_value_is_string(value) != FALSE) {
    char* text = jsc_value_to_string(value);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(text, ec);
    g_free(text);
    if (!ec && parsed.is_array()) {
      std::vector<std::string> missing;
      for (const auto& name : parsed.get_array()) {
        if (name.is_string()) {
          missing.emplace_back(name.get_string());
        }
      }
      probe->done(std::move(missing));
    }
  }
  if (value != nullptr) {
    g_object_unref(value);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
}

}  // namespace

RealWebView::RealWebView(WebKitEngine& owner, ViewEvents& events, platform::Rect frame,
                         const platform::WebViewConfiguration& config,
                         RealContentController* controller)
    : owner_(owner),
      events_(events),
      engine_(events.flags().engine),
      process_(events.flags().process),
      cancellable_(g_cancellable_new()) {
  WebKitUserContentManager* manager = nullptr;
  if (controller != nullptr) {
    controller->setShown(events.flags().view);
    manager = controller->manager();
  } else {
    ownManager_ = webkit_user_content_manager_new();
    manager = ownManager_;
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context(),
                                       "user-content-manager", manager, nullptr));
  auto* settings = webkit_web_view_get_settings(view_);
  enableNavigationEvents(settings);
  webkit_settings_set_media_playback_requires_user_gesture(
      settings,
      config.mediaTypesRequiringUserActionForPlayback() != platform::AudiovisualMediaTypeNone);
  window_ = hostWebView(owner, view_, frame);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(onUri), this);
  watchResources();
}

RealWebView::~RealWebView() {
  g_cancellable_cancel(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  for (auto& navigation : provisional_) {
    if (navigation.timer != 0) {
      g_source_remove(navigation.timer);
    }
    if (navigation.task) {
      owner_.kernel().loop().cancel(*navigation.task);
    }
  }
  // The page's process ends with its view, killed here (its handlers gone, so not traced). Left
  // to end itself once its connection closes, a process still busy in a script outlives the
  // tool, and its own watchdog aborts it seconds later, writing an error to our standard error.
  webkit_web_view_terminate_web_process(view_);
  gtk_widget_destroy(window_);
  g_object_unref(cancellable_);
  if (ownManager_ != nullptr) {
    g_object_unref(ownManager_);
  }
}

// ---------------------------------------------------------------------------------------------
// What the front asks of the view.

void RealWebView::setBackgroundColor(platform::Color color, bool opaque) {
  const GdkRGBA rgba{color.red, color.green, color.blue, opaque ? 1.0 : color.alpha};
  webkit_web_view_set_background_color(view_, &rgba);
}

void RealWebView::load(const platform::URLRequest& request) {
  const auto url = request.url->absoluteString();
  expected_.push_back({urls::normalize(url).value_or(url), request.timeoutInterval});
  auto* uriRequest = webkit_uri_request_new(url.c_str());
  applyCachePolicy(uriRequest, request.cachePolicy);
  webkit_web_view_load_request(view_, uriRequest);
  g_object_unref(uriRequest);
  owner_.touch();
}

std::optional<std::string> RealWebView::documentURL() const {
  return url_ ? std::optional(url_->absoluteString()) : std::nullopt;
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

void RealWebView::runScript(Script script, platform::ScriptCompletion completion) {
  const auto id = script.id;
  if (auto error = unableToRun()) {
    scriptFinished(id, completion, {std::move(error), std::nullopt});
    return;
  }
  scriptsInFlight_.insert(id);
  owner_.touch();
  auto* call = new ScriptCall{weak_from_this(), id, std::move(completion), script.async};
  const char* worldName =
      script.world == platform::ContentWorld::defaultClient ? kClientWorld : nullptr;
  if (worldName == nullptr && owner_.showsStandIn(url_->absoluteString())) {
    answerAsStandIn(script);
  }
  if (!script.async) {
    webkit_web_view_evaluate_javascript(view_, script.body.c_str(), -1, worldName, nullptr,
                                        cancellable_, scriptDone, call);
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : script.arguments) {
    // Passed as values: the text never becomes code.
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  // In the page's world, what the page throws is told with its place; the app's own world is
  // ours.
  call->placed = worldName == nullptr;
  const auto body = call->placed ? placedScriptBody(script.body) : script.body;
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                 g_variant_builder_end(&builder), worldName,
                                                 nullptr, cancellable_, scriptDone, call);
}

platform::ScriptResult RealWebView::thrownResult(const ThrownInPage& thrown) {
  // The platform's error for a script that threw, as the simulated engine writes it.
  return {webKitError(
              WebKitError::javaScriptExceptionOccurred,
              "A JavaScript exception occurred: " +
                  withPlace(thrown.text, thrown.url, thrown.line, thrown.column, owner_.places())),
          std::nullopt};
}

// The stand-in answers the app's script as the simulator's scripted page does, an asynchronous
// one with true and any other with nothing: each window function it calls becomes a function
// answering so, set just before it in the same page (scripts run in the order they are sent).
void RealWebView::answerAsStandIn(const Script& script) {
  const auto names = calledGlobals(script.body);
  if (names.empty()) {
    return;
  }
  // The names as a JSON array: they never become other code.
  boost::json::array list;
  for (const auto& name : names) {
    list.emplace_back(name);
  }
  const auto definer =
      fmt::format("for (const name of {}) window[name] = () => {};", boost::json::serialize(list),
                  script.async ? "true" : "undefined");
  webkit_web_view_evaluate_javascript(view_, definer.c_str(), -1, nullptr, nullptr, cancellable_,
                                      nullptr, nullptr);
}

// Asked in the page's world (an isolated world has a window of its own), ahead of the app's script
// there, so WebKit answers it first. `in` runs no getter of the page's.
void RealWebView::missingGlobals(const std::vector<std::string>& names, MissingGlobals done) {
  if (unableToRun()) {
    return;
  }
  boost::json::array list;
  for (const auto& name : names) {
    list.emplace_back(name);
  }
  const auto script =
      fmt::format("JSON.stringify({}.filter(function (n) {{ return !(n in window); }}))",
                  boost::json::serialize(list));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, cancellable_,
                                      globalsProbed,
                                      new GlobalsProbe{weak_from_this(), std::move(done)});
}

void RealWebView::scriptFinished(std::uint64_t id, const platform::ScriptCompletion& completion,
                                 platform::ScriptResult result) {
  owner_.touch();
  scriptsInFlight_.erase(id);
  owner_.front().scriptFinished(id, completion, std::move(result));
}

}  // namespace velto::sim::webkit
