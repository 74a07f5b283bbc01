// The navigation side of the real engine's web view: policy decisions, the start, commit and
// failure of loads, the end of the content process, messages from the extension, and what the
// outside world does in the page.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>

#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"
#include "sim/web/ErrorPlace.h"
#include "sim/web/Errors.h"
#include "sim/web/Urls.h"
#include "sim/webkit/Content.h"
#include "sim/webkit/Conversions.h"
#include "sim/webkit/RealWebView.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

constexpr std::string_view kArea = area::web;

// WebKit's decision while the app holds its handler (the front judges how the app answers): one
// the app never answers is ignored, so that nothing loads unasked.
struct HeldDecision {
  HeldDecision(WebKitPolicyDecision* d, std::shared_ptr<int> openCount)
      : open(std::move(openCount)), decision(WEBKIT_POLICY_DECISION(g_object_ref(d))) {
    ++*open;
  }
  HeldDecision(const HeldDecision&) = delete;
  HeldDecision& operator=(const HeldDecision&) = delete;
  ~HeldDecision() {
    if (!decided) {
      webkit_policy_decision_ignore(decision);
      --*open;
    }
    g_object_unref(decision);
  }

  // The view's count of decisions not yet answered.
  std::shared_ptr<int> open;
  WebKitPolicyDecision* decision;
  // Set only after the main thread check has passed. A call from a wrong thread therefore leaves
  // `called` true and this false.
  bool decided = false;
};

std::string targetText(const platform::NavigationAction& action) {
  if (!action.targetFrame) {
    return "new-window";
  }
  return action.targetFrame->isMainFrame ? "main" : "subframe";
}

platform::NavigationType typeOf(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return platform::NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return platform::NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return platform::NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return platform::NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return platform::NavigationType::formResubmitted;
    default:
      return platform::NavigationType::other;
  }
}

std::string hostOf(const std::string& url) {
  auto parsed = platform::URL::fromString(url);
  return parsed && parsed->host() ? *parsed->host() : std::string();
}

// A navigation's address: the page's text when the page asked for it.
TraceField urlField(const std::string& url, bool byPage) {
  return {"url", url, byPage};
}

}  // namespace

std::optional<RealWebView::Expected> RealWebView::takeExpected(const std::string& url) {
  const auto normalized = urls::normalize(url).value_or(url);
  for (auto it = expected_.begin(); it != expected_.end(); ++it) {
    if (it->url == normalized) {
      auto found = *it;
      expected_.erase(expected_.begin(), it + 1);
      return found;
    }
  }
  return std::nullopt;
}

std::optional<bool> RealWebView::takeAnnounced(const std::string& url) {
  const auto normalized = urls::normalize(url).value_or(url);
  for (auto it = announced_.begin(); it != announced_.end(); ++it) {
    if (it->first == normalized) {
      const bool main = it->second;
      announced_.erase(announced_.begin(), it + 1);
      return main;
    }
  }
  return std::nullopt;
}

bool RealWebView::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !alive()) {
    return false;
  }
  auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
  const bool byUser = takeUserAction(type, navigation, uri);
  platform::NavigationAction action;
  action.request.url = platform::URL::fromString(urls::normalize(uri).value_or(uri));
  action.navigationType = typeOf(navigation);
  if (!byUser && action.navigationType == platform::NavigationType::linkActivated) {
    // A link the page clicks itself (a tap it cancelled and replays, say) is its own navigation.
    action.navigationType = platform::NavigationType::other;
  }
  const auto main = frameOf(true, url_ ? url_->absoluteString() : uri);
  action.sourceFrame = main;
  // What the app loads and the user taps is theirs; any other navigation the page asked for.
  bool byPage = true;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto expected = byUser ? std::nullopt : takeExpected(uri);
    byPage = !byUser && !expected.has_value();
    if (expected && expected->timeout) {
      action.request.timeoutInterval = *expected->timeout;
      pendingTimeout_ = expected->timeout;
    }
    // The app's loads and the user's acts are the main frame's; so is a redirect of a main-frame
    // navigation, and one the main frame announced. Any other is offered as a subframe's, which
    // the app never hands to the system.
    action.targetFrame = main;
    action.targetFrame->isMainFrame =
        byUser || expected.has_value() ||
        (webkit_navigation_action_is_redirect(navigation) != FALSE && decidedMain_) ||
        takeAnnounced(uri).value_or(false);
    decidedMain_ = action.targetFrame->isMainFrame;
  } else {
    byPage = !byUser;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    decidedURL_ = uri;
    decidedByPage_ = byPage;
  }
  TraceFields fields{urlField(uri, byPage),
                     {"type", text::navigationType(action.navigationType)},
                     {"target", targetText(action)}};
  askApp(decision, action, std::move(fields));
  return true;
}

void RealWebView::askApp(WebKitPolicyDecision* decision, const platform::NavigationAction& action,
                         TraceFields fields) {
  auto held = std::make_shared<HeldDecision>(decision, undecided_);
  owner_.touch();
  owner_.kernel().loop().post(whileShown([this, held, action, fields = std::move(fields)] {
    const bool main = action.targetFrame && action.targetFrame->isMainFrame;
    events_.decidePolicy(action, fields,
                         [this, held, main](platform::NavigationActionPolicy policy) {
                           held->decided = true;
                           --*held->open;
                           if (policy == platform::NavigationActionPolicy::allow) {
                             // Counted before the request can be sent: it may reach the proxy
                             // before the view hears that the load started.
                             arrivedAtAllow_ = owner_.proxy().arrived();
                             if (main) {
                               allowedAt_ = std::chrono::steady_clock::now();
                             }
                             webkit_policy_decision_use(held->decision);
                           } else {
                             webkit_policy_decision_ignore(held->decision);
                             decidedURL_.reset();
                           }
                           owner_.touch();
                         });
  }));
}

void RealWebView::startTimer(Provisional& navigation, double seconds) {
  if (seconds <= 0) {
    seconds = 60;
  }
  struct Timer {
    std::weak_ptr<RealWebView> view;
    platform::Navigation id;
  };
  auto fire = [](gpointer data) -> gboolean {
    auto* timer = static_cast<Timer*>(data);
    if (auto view = timer->view.lock()) {
      for (auto& pending : view->provisional_) {
        if (pending.id == timer->id) {
          pending.timer = 0;
          pending.timedOut = true;
          webkit_web_view_stop_loading(view->view_);
        }
      }
    }
    return G_SOURCE_REMOVE;
  };
  if (!owner_.kernel().followsWallClock()) {
    navigation.task = owner_.kernel().loop().schedule(
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)),
        [view = weak_from_this(), id = navigation.id] {
          if (auto shown = view.lock()) {
            for (auto& pending : shown->provisional_) {
              if (pending.id == id) {
                pending.task.reset();
                pending.timedOut = true;
                webkit_web_view_stop_loading(shown->view_);
              }
            }
          }
        });
    return;
  }
  navigation.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
                                        fire, new Timer{weak_from_this(), navigation.id},
                                        [](gpointer data) { delete static_cast<Timer*>(data); });
}

namespace {

// The HTTP status the main document answered with; none for a document that came another way.
std::optional<int> mainDocumentStatus(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response =
      resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  return status != 0 ? std::optional<int>(static_cast<int>(status)) : std::nullopt;
}

}  // namespace

void RealWebView::loadChanged(WebKitLoadEvent event) {
  if (!alive()) {
    return;
  }
  const char* raw = webkit_web_view_get_uri(view_);
  const std::string uri = raw != nullptr ? raw : "";
  owner_.touch();
  if (event == WEBKIT_LOAD_STARTED) {
    allowedAt_.reset();
    loadStarted_ = {
        std::chrono::steady_clock::now(),
        std::exchange(arrivedAtAllow_, std::nullopt).value_or(owner_.proxy().arrived())};
    // The view still shows the old address here: the navigation's is the one decided last.
    const bool decided = decidedURL_.has_value();
    Provisional navigation{owner_.front().nextNavigation(),
                           std::exchange(decidedURL_, std::nullopt).value_or(uri)};
    navigation.byPage = decided && std::exchange(decidedByPage_, false);
    startTimer(navigation, std::exchange(pendingTimeout_, std::nullopt).value_or(60));
    provisional_.push_back(navigation);
    owner_.noteMainFrameLoad(navigation.url);
    events_.didStart(navigation.id, urlField(navigation.url, navigation.byPage));
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    shownByPage_ = !provisional_.empty() && provisional_.back().byPage;
    clearProvisional();
    url_ = platform::URL::fromString(uri);
    processEnded_ = false;
    events_.committed(urlField(uri, shownByPage_), "real", mainDocumentStatus(view_));
  }
}

void RealWebView::clearProvisional() {
  for (auto& navigation : provisional_) {
    if (navigation.timer != 0) {
      g_source_remove(navigation.timer);
    }
    if (navigation.task) {
      owner_.kernel().loop().cancel(*navigation.task);
    }
  }
  provisional_.clear();
}

void RealWebView::loadFailed(const std::string& uri, GError* error) {
  allowedAt_.reset();
  if (!alive() || provisional_.empty()) {
    owner_.kernel().log(
        kArea, Direction::world, event::web::loadFailedAfterCommit,
        {urlField(uri, shownByPage_), {"why", error != nullptr ? error->message : "?"}});
    return;
  }
  auto navigation = provisional_.front();
  provisional_.erase(provisional_.begin());
  if (navigation.timer != 0) {
    g_source_remove(navigation.timer);
  }
  if (navigation.task) {
    owner_.kernel().loop().cancel(*navigation.task);
  }
  const auto refusal = owner_.proxy().takeRefusal(hostOf(uri));
  if (refusal && !navigation.timedOut) {
    // What the tool's network refused, in its own words (a dev server that does not answer).
    owner_.kernel().log(
        kArea, Direction::world, event::web::loadRefused,
        {urlField(navigation.url, navigation.byPage), {"why", refusal->localizedDescription}});
  }
  const auto failure = loadError(error, refusal, navigation.timedOut);
  owner_.touch();
  events_.didFail(navigation.id, urlField(navigation.url, navigation.byPage), failure);
}

void RealWebView::processTerminated() {
  if (!alive()) {
    return;
  }
  for (const auto& navigation : provisional_) {
    owner_.kernel().log(kArea, Direction::world, event::web::navigationAbandoned,
                        {{"navigation", TraceValue::number(navigation.id)},
                         urlField(navigation.url, navigation.byPage)});
  }
  clearProvisional();
  processEnded_ = true;
  owner_.touch();
  events_.didTerminate();
}

bool RealWebView::userMessage(WebKitUserMessage* message) {
  const std::string name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!alive() || parameters == nullptr) {
    return false;
  }
  // A page's line may be about an answer it had: the request's line comes first.
  owner_.traceRequests();
  if (name == "velto.console" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bss)"))) {
    gboolean main = FALSE;
    const char* level = nullptr;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s&s)", &main, &level, &text);
    events_.consoleLine(level, text, main != FALSE);
    return true;
  }
  if (name == "velto.navigating" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
    gboolean main = FALSE;
    const char* url = nullptr;
    g_variant_get(parameters, "(b&s)", &main, &url);
    // Bounded: a frame may announce navigations that never ask (a script-made frame, say).
    constexpr std::size_t kKept = 32;
    if (announced_.size() == kKept) {
      announced_.erase(announced_.begin());
    }
    announced_.emplace_back(urls::normalize(url).value_or(url), main != FALSE);
    return true;
  }
  if (name == "velto.error" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bssuus)"))) {
    gboolean main = FALSE;
    const char* text = nullptr;
    const char* file = nullptr;
    guint32 line = 0;
    guint32 column = 0;
    const char* stack = nullptr;
    g_variant_get(parameters, "(b&s&suu&s)", &main, &text, &file, &line, &column, &stack);
    const auto places = owner_.places();
    events_.pageError(
        {withPlace(text, file, static_cast<int>(line), static_cast<int>(column), places),
         readableStack(stack, places)},
        main != FALSE);
    return true;
  }
  if (name != "velto.message" || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sbsay)"))) {
    return false;
  }
  // The extension names the posting document: whether it is the main frame's current one, and
  // its security origin (empty when it could not tell: an unknown frame's).
  const char* handler = nullptr;
  gboolean main = FALSE;
  const char* origin = nullptr;
  GVariant* bytes = nullptr;
  g_variant_get(parameters, "(&sb&s@ay)", &handler, &main, &origin, &bytes);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
  // The body's JSON text, read as the simulated engine reads what its page posts.
  auto body = platform::JSONObjectWithData(std::string_view(text != nullptr ? text : "", size));
  g_variant_unref(bytes);
  if (!body) {
    owner_.kernel().log(kArea, Direction::world, event::web::messageDroppedNotJson,
                        {{"handler", handler}});
    return true;
  }
  owner_.heard();
  const bool known = *origin != '\0';
  events_.message(handler, std::move(*body),
                  known ? frameOf(main != FALSE, origin) : platform::FrameInfo{false, {}});
  return true;
}

void RealWebView::uriChanged() {
  // Within the document shown (a fragment, the history API) the address moves without a load.
  const char* raw = webkit_web_view_get_uri(view_);
  if (!alive() || raw == nullptr || !provisional_.empty() || !url_ || processEnded_ ||
      webkit_web_view_is_loading(view_)) {
    return;
  }
  auto moved = platform::URL::fromString(raw);
  if (moved && raw != url_->absoluteString()) {
    url_ = std::move(moved);
    // A move to a fragment is decided first, and so known to be the user's or the page's; only
    // the page moves by the history API, undecided.
    const bool decided = decidedURL_ && urls::normalize(*decidedURL_) == urls::normalize(raw);
    owner_.kernel().log(kArea, Direction::world, event::web::sameDocumentNavigation,
                        {urlField(raw, decided ? decidedByPage_ : true)});
  }
}

// ---------------------------------------------------------------------------------------------
// The outside world in the page.

namespace {

// The tool's own scripts in the page. They run in a script world of the tool's, so that the page
// can neither see nor change what they use (the events they cause still reach the page), and the
// scenario's values reach them as arguments, never as script text.
constexpr const char* kToolWorld = "velto-user";

// A click on a link made for it, as the user's tap.
constexpr const char* kTapLink = R"js(const link = document.createElement('a');
link.href = url;
link.target = target;
(document.body || document.documentElement).appendChild(link);
link.click();
link.remove();)js";

// A form sent to `url`, as the user submits it: its submit event reaches the page first. It is
// posted, so that the address is the one navigated to (a form sent with GET would replace its
// query). The submission's navigation starts in a task of its own: the script ends after it, so
// that the navigation is asked for while the user's act is under way.
constexpr const char* kSubmitForm = R"js(const form = document.createElement('form');
form.method = 'post';
form.action = url;
(document.body || document.documentElement).appendChild(form);
form.requestSubmit();
form.remove();
await new Promise((resolve) => setTimeout(resolve, 0));)js";

// A subframe the page makes, loading `url`.
constexpr const char* kAddSubframe = R"js(const frame = document.createElement('iframe');
frame.src = url;
(document.body || document.documentElement).appendChild(frame);)js";

// The main frame's own script sends it, or a new window, to `url`.
constexpr const char* kNavigate = R"js(if (target) {
  open(url, target);
} else {
  location.href = url;
})js";

// The arguments `url` and `target` (a frame name, "_blank" for a new window; empty for none),
// both text: WebKit takes no other kind of argument.
GVariant* urlArguments(const std::string& url, bool newWindow) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "url", g_variant_new_string(url.c_str()));
  g_variant_builder_add(&builder, "{sv}", "target",
                        g_variant_new_string(newWindow ? "_blank" : ""));
  return g_variant_builder_end(&builder);
}

// A tool script's way back: the view may be gone when WebKit answers.
struct ToolScript {
  std::weak_ptr<RealWebView> view;
  std::optional<std::uint64_t> act;
};

void toolScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ToolScript> script(static_cast<ToolScript*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value != nullptr) {
    g_object_unref(value);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
  if (auto view = script->view.lock()) {
    view->toolScriptEnded(script->act);
  }
}

}  // namespace

void RealWebView::runToolScript(const char* body, GVariant* arguments, const char* world,
                                std::optional<std::uint64_t> act) {
  webkit_web_view_call_async_javascript_function(view_, body, -1, arguments, world, nullptr,
                                                 cancellable_, toolScriptDone,
                                                 new ToolScript{weak_from_this(), act});
  ++toolScripts_;
  owner_.touch();
}

void RealWebView::toolScriptEnded(std::optional<std::uint64_t> act) {
  --toolScripts_;
  // The navigation a tap starts is asked for while its click runs, before its script answers.
  if (act && userAction_ && userAction_->id == *act) {
    userAction_.reset();
  }
  owner_.touch();
}

bool RealWebView::takeUserAction(WebKitPolicyDecisionType type, WebKitNavigationAction* navigation,
                                 const std::string& uri) {
  if (!userAction_ || !webkit_navigation_action_is_user_gesture(navigation)) {
    return false;
  }
  const auto kind = webkit_navigation_action_get_navigation_type(navigation);
  const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  bool fits = false;
  switch (userAction_->act) {
    case UserAct::link:
      fits = !newWindow && kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      break;
    case UserAct::newWindowLink:
      fits = newWindow && kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      break;
    case UserAct::form:
      fits = !newWindow && kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
      break;
  }
  if (!fits || urls::normalize(uri).value_or(uri) != userAction_->url) {
    return false;
  }
  userAction_.reset();
  return true;
}

std::string RealWebView::resolved(const std::string& url) const {
  const auto address =
      urls::resolve(url, url_ ? std::optional(url_->absoluteString()) : std::nullopt);
  return urls::normalize(address).value_or(address);
}

void RealWebView::navigateAsPage(const std::string& url, platform::NavigationType type,
                                 LinkTarget target, bool byUser) {
  auto& kernel = owner_.kernel();
  if (byUser) {
    if (target == LinkTarget::subframe) {
      kernel.log(area::web, Direction::world, event::web::notOnRealEngineSubframeTap);
      return;
    }
    tapLink(url, target == LinkTarget::newWindow);
    return;
  }
  if (!showsPage()) {
    kernel.log(area::web, Direction::world, event::web::noPage);
    return;
  }
  if (target == LinkTarget::subframe) {
    addSubframe(url);
  } else if (type == platform::NavigationType::formSubmitted) {
    submitForm(url);
  } else {
    navigateByScript(url, target == LinkTarget::newWindow);
  }
}

void RealWebView::tapLink(const std::string& url, bool newWindow) {
  const auto address = resolved(url);
  const auto id = nextUserAction_++;
  userAction_ = UserAction{id, newWindow ? UserAct::newWindowLink : UserAct::link, address};
  runToolScript(kTapLink, urlArguments(address, newWindow), kToolWorld, id);
}

void RealWebView::submitForm(const std::string& url) {
  const auto address = resolved(url);
  const auto id = nextUserAction_++;
  userAction_ = UserAction{id, UserAct::form, address};
  runToolScript(kSubmitForm, urlArguments(address, false), kToolWorld, id);
}

void RealWebView::addSubframe(const std::string& url) {
  runToolScript(kAddSubframe, urlArguments(resolved(url), false), kToolWorld);
}

void RealWebView::navigateByScript(const std::string& url, bool newWindow) {
  runToolScript(kNavigate, urlArguments(resolved(url), newWindow), kToolWorld);
}

bool RealWebView::runPageScript(const std::string& source) {
  if (!showsPage()) {
    return false;
  }
  struct PageScript {
    std::weak_ptr<RealWebView> view;
  };
  webkit_web_view_evaluate_javascript(
      view_, source.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* webView, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PageScript> script(static_cast<PageScript*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(webView),
                                                                         result, &error)) {
          g_object_unref(value);
        }
        if (error != nullptr) {
          g_error_free(error);
        }
        if (auto view = script->view.lock()) {
          view->toolScriptEnded(std::nullopt);
        }
      },
      new PageScript{weak_from_this()});
  ++toolScripts_;
  owner_.touch();
  return true;
}

void RealWebView::evaluateForTool(const std::string& script, ToolAnswered done) {
  if (!showsPage()) {
    done({std::nullopt, "no page is loaded"});
    return;
  }
  struct Evaluation {
    std::weak_ptr<RealWebView> view;
    ToolAnswered done;
  };
  // The page's world (no world name), as the page's own code sees it; untraced, and counted as
  // the tool's script so that the phone's time waits for its answer.
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, cancellable_,
      [](GObject* webView, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        ToolAnswer answer{std::nullopt, "the page did not answer"};
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(webView),
                                                                         result, &error)) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            answer.json = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        if (error != nullptr) {
          answer.why = std::string("the page did not answer: ") + error->message;
          g_error_free(error);
        }
        if (auto view = evaluation->view.lock()) {
          view->toolScriptEnded(std::nullopt);
        }
        evaluation->done(std::move(answer));
      },
      new Evaluation{weak_from_this(), std::move(done)});
  ++toolScripts_;
  owner_.touch();
}

bool RealWebView::endContentProcess() {
  webkit_web_view_terminate_web_process(view_);
  owner_.touch();
  return true;
}

void RealWebView::postAsFrame(const std::string& handler, platform::JSONValue body,
                              const platform::FrameInfo& frame) {
  if (frame.isMainFrame && url_ && frameOf(true, url_->absoluteString()) == frame) {
    // The main frame's own message goes through the page, as the page would post it.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "handler", g_variant_new_string(handler.c_str()));
    g_variant_builder_add(&builder, "{sv}", "body",
                          g_variant_new_string(boost::json::serialize(body).c_str()));
    runToolScript("window.webkit.messageHandlers[handler].postMessage(JSON.parse(body));",
                  g_variant_builder_end(&builder), nullptr);
    return;
  }
  // Another frame's (or a forged) message: handed over as that frame's, as the simulator does.
  owner_.touch();
  events_.message(handler, std::move(body), frame);
}

void RealWebView::appEnded() {
  clearProvisional();
  webkit_web_view_stop_loading(view_);
}

}  // namespace velto::sim::webkit
