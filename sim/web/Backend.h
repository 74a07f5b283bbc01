// The interface between the web engine's front (sim/web: `WebEngine`, `PhoneWebView`,
// `MessageChannels`) and a back end that shows pages (sim/jsc: the simulated engine on
// JavaScriptCore; sim/webkit: WebKitGTK). The front is the platform's face, written once: the
// main-thread checks, the trace of every call, what the app set on a view, the delegate and its
// decision handlers, the network's conditions, the page-error policy, the world's commands, the
// view registry and the one path by which a page's message reaches the app. A back end only
// shows pages: it makes a view with an events sink, loads, runs scripts, navigates as the page,
// ends the content process, applies the network's conditions and serves pages, and it reports
// to the front what happens in them (a navigation to decide, its start, commit or failure, the
// end of the content process, messages, console lines, page errors, script results).
//
// Threads: the main thread only, both ways. The front calls a back end from the app's calls and
// the world's commands; a back end reports from run-loop tasks of its own or, for an engine on
// the wall clock, from its main context's callbacks, which run on the main thread while the
// phone waits.
// No re-entry: the front never calls the app inside a call of the app's or of a back end's; what
// reaches the app goes as a task of its own, except the delegate calls a back end asks for by
// `tellDelegate` and `decidePolicy`, which it makes only from a task of its own. A back end calls
// neither the app nor the front's platform face (`PhoneWebView`'s platform::WebView side).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/trace/Trace.h"
#include "sim/web/Document.h"
#include "sim/web/PageSource.h"
#include "sim/web/PageValue.h"
#include "sim/web/Settings.h"

namespace velto::sim {

class Kernel;

// Where a link or a page's navigation points.
enum class LinkTarget { mainFrame, subframe, newWindow };

// The trace's word for a link target.
std::string targetText(LinkTarget target);

// A page the run is meant to load, as `WebEngine::pagesNeverLoaded` names it.
struct RequiredPage {
  std::string url;  // normalised
  TraceField what;  // what was served there, such as script=FILE
};

// The front's engine, as a back end sees it.
class WebFront {
 public:
  virtual ~WebFront() = default;
  virtual Kernel& kernel() = 0;
  virtual const WebEngineSettings& settings() const = 0;
  virtual const NetworkSettings& network() const = 0;
  // The numbers the trace gives navigations and the app's scripts, one series per engine.
  virtual platform::Navigation nextNavigation() = 0;
  virtual std::uint64_t nextScript() = 0;
  // Hands script `id`'s result to the app in a task of its own, traced; nothing once the app's
  // process that asked has ended or the engine has gone.
  virtual void scriptFinished(std::uint64_t id, platform::ScriptCompletion completion,
                              platform::ScriptResult result) = 0;
  // An error of a page's own code that nothing caught, traced as the page-error policy says.
  virtual void pageError(const PageError& error, bool mainFrame) = 0;
};

// The front's web view, as its back end's view reports to it.
class ViewEvents {
 public:
  virtual ~ViewEvents() = default;

  // What a view's tasks stop with: the engine's flag, the flag of the app process that made the
  // view, and the view's own.
  struct Flags {
    std::shared_ptr<const SafetyFlag> engine;
    std::shared_ptr<const SafetyFlag> process;
    std::shared_ptr<const SafetyFlag> view;
  };
  virtual Flags flags() const = 0;
  virtual bool hasDelegate() const = 0;
  // The names under which the app has message handlers registered now.
  virtual std::vector<std::string> handlerNames() const = 0;

  // Asks the app's delegate now whether the navigation may go (traced with `fields`, the first of
  // them its address). `apply` runs once, on the main thread, when the app decides: at once,
  // allowed, when there is no delegate. When the app calls the handler twice, from another
  // thread or never, the front reports the broken rule and `apply` does not run again (never,
  // for a handler released uncalled: it is dropped with the handler's last copy).
  virtual void decidePolicy(const platform::NavigationAction& action, TraceFields fields,
                            std::function<void(platform::NavigationActionPolicy)> apply) = 0;

  using DelegateCall = std::function<void(platform::NavigationDelegate&, platform::WebView&)>;
  // Calls the delegate now (from a back end's own task), or traces that there is none.
  virtual void tellDelegate(std::string_view event, TraceFields fields,
                            const DelegateCall& call) = 0;
  // The same, in a task of its own.
  virtual void postToDelegate(std::string_view event, TraceFields fields, DelegateCall call) = 0;
  // The typed reports, each in a task of its own: a main-frame navigation started or failed,
  // the web content process ended.
  void didStart(platform::Navigation id, TraceField url);
  void didFail(platform::Navigation id, TraceField url, const platform::Error& error);
  void didTerminate();
  // A document was committed at `url` (`kind`: what shows it, such as served or real), with the
  // HTTP status its main document answered, when it came over HTTP.
  virtual void committed(TraceField url, const std::string& kind, std::optional<int> status) = 0;

  // What the page posted to the handler `name` as `frame`: the one path to the app's handlers.
  virtual void message(const std::string& name, platform::JSONValue body,
                       const platform::FrameInfo& frame) = 0;
  // A line of the page's console at its level (log, info, debug, warn, error), or an error of
  // its own code nothing caught.
  virtual void consoleLine(const std::string& level, const std::string& text, bool mainFrame) = 0;
  virtual void pageError(const PageError& error, bool mainFrame) = 0;
};

// `task`, which does nothing once the view, its engine or the app process that made it has gone.
template <class Task>
auto whileShown(const ViewEvents::Flags& flags, Task task) {
  return safeTask(flags.process, safeTask(flags.engine, safeTask(flags.view, std::move(task))));
}

// A back end's web view. The front's view owns it; it may outlive it only inside a callback of
// its engine's that holds it.
class BackendView {
 public:
  virtual ~BackendView() = default;

  // The app's load of `request`, whose URL is present.
  virtual void load(const platform::URLRequest& request) = 0;
  // The last committed address (kept through failed loads and the end of the content process),
  // or the one a same-document navigation moved to.
  virtual std::optional<platform::URL> url() const = 0;
  // A document is shown (committed, and its process has not ended); its address.
  virtual bool showsPage() const = 0;
  virtual std::optional<std::string> documentURL() const = 0;

  // The app's script `id` in the main frame, already traced. Its result goes back through
  // `WebFront::scriptFinished` (also for a script that cannot run: no document, process ended).
  struct Script {
    std::uint64_t id = 0;
    bool async = true;
    std::string body;
    platform::ScriptArguments arguments;
    platform::ContentWorld world = platform::ContentWorld::page;
  };
  virtual void runScript(Script script, platform::ScriptCompletion completion) = 0;
  // Which of the window properties `names` the main frame's document lacks, asked just before
  // one of the app's scripts that calls them runs, without running the page's code and without a
  // trace line; `done` runs at most once (never when the engine cannot tell), before that
  // script's result is handed on.
  using MissingGlobals = std::function<void(std::vector<std::string> missing)>;
  virtual void missingGlobals(const std::vector<std::string>& /*names*/, MissingGlobals /*done*/) {}
  // The app changed the view's background colour (traced by the front).
  virtual void setBackgroundColor(platform::Color /*color*/, bool /*opaque*/) {}

  // The outside world, in the page. A navigation as the user (`byUser`: a tapped link) or the
  // page's own code starts it, `url` as written in the page.
  virtual void navigateAsPage(const std::string& url, platform::NavigationType type,
                              LinkTarget target, bool byUser) = 0;
  // A message as if the page posted it from `frame`; a page is shown.
  virtual void postAsFrame(const std::string& handler, platform::JSONValue body,
                           const platform::FrameInfo& frame) = 0;
  // Runs `source` as the page's own code; false when the page has no script of its own.
  virtual bool runPageScript(const std::string& source) = 0;
  // Runs the tool's `script` (`toolEvaluationScript`) in the main frame, in the page's own world,
  // untraced and apart from the app's scripts; `done` runs once, at once or later, with its
  // completion value as text, or with why it could not run.
  virtual void evaluateForTool(const std::string& script, ToolAnswered done) = 0;
  // Ends the view's web content process; false when it has none (no page shown or loading).
  virtual bool endContentProcess() = 0;
  // The app's process has ended: the view stops.
  virtual void appEnded() = 0;
};

// A back end's part of one configuration's message channels, told of the app's handlers.
class BackendChannels {
 public:
  virtual ~BackendChannels() = default;
  virtual void handlerAdded(const std::string& name) = 0;
  virtual void handlerRemoved(const std::string& name) = 0;
};

class MessageChannels;

// A web engine's back end. A third engine is a folder that implements this and registers its
// maker where the engines are chosen.
class WebBackend {
 public:
  virtual ~WebBackend() = default;

  // The channels of a new configuration; none when the engine needs no part of them.
  virtual std::unique_ptr<BackendChannels> makeChannels(MessageChannels& channels) = 0;
  // A view for the front's `events`, with its configuration's channels (`backendChannels`: the
  // back end's part of them, if any).
  virtual std::shared_ptr<BackendView> makeView(ViewEvents& events, platform::Rect frame,
                                                const platform::WebViewConfiguration& config,
                                                BackendChannels* backendChannels) = 0;
  // What `makeWebView`'s trace line says of the engine, after the front's own fields.
  virtual TraceFields viewFields() const { return {}; }

  // The network's conditions changed (the front holds and traces them).
  virtual void applyNetwork(const NetworkSettings& network) = 0;
  // The next load that reaches the network fails with `error` (traced by the front).
  virtual void failNextLoad(platform::Error error) = 0;
  // Serves `page` at its address, its own way; from the next load on (`required`: the run must
  // load it, so `pagesNeverLoaded` names it until a load uses it, not a later page at the same
  // address). False, with a line that says why, when the engine cannot serve such a page.
  virtual bool servePage(const PageSource& page, bool required) = 0;
  // The required pages no load used, in the order served; the addresses the main frames loaded
  // (query and fragment dropped), each once, in order.
  virtual std::vector<RequiredPage> pagesNeverLoaded() const { return {}; }
  virtual std::vector<std::string> mainFrameLoads() const { return {}; }
  // At the end of a run: a failure line for each site served for it that no request reached.
  virtual void reportSitesNeverRequested() {}

  // The scripted document's log and answers, on an engine that has scripted documents.
  virtual void setScriptAnswer(ScriptAnswer /*answer*/) {}
  virtual const std::vector<ScriptCall>& scriptCalls() const;
  virtual bool answerScriptCall(std::uint64_t /*id*/, const platform::ScriptResult& /*result*/) {
    return false;
  }
  // What a person sees of the run. Whether the engine draws its pages at all; a PNG of the page
  // shown (of the whole phone when its window is shown) written whole to `path`; nothing, or the
  // one line that says why not.
  virtual bool drawsPictures() const { return false; }
  virtual std::optional<std::string> screenshot(const std::string& /*path*/) {
    return "the simulated engine draws no picture";
  }
  // The page's DOM (document.documentElement.outerHTML); absent when there is none to give.
  virtual std::optional<std::string> documentHTML() { return std::nullopt; }
  // The end of a run: an engine whose window a person looks at keeps it open until it is closed.
  virtual void endOfRun() {}
};

}  // namespace velto::sim
