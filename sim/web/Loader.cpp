#include "sim/web/Loader.h"

#include <atomic>
#include <utility>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Context.h"
#include "sim/web/Errors.h"
#include "sim/web/Network.h"
#include "sim/web/Urls.h"
#include "sim/web/View.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;

// The address of a navigation, the page's text when it asked for it.
TraceField urlField(const std::string& url, bool byPage) {
  return {"url", url, byPage};
}

TraceField urlField(const Loader::Pending& navigation) {
  return urlField(navigation.url.value_or("none"), navigation.byPage);
}

}  // namespace

std::string targetText(LinkTarget target) {
  switch (target) {
    case LinkTarget::mainFrame:
      return "main";
    case LinkTarget::subframe:
      return "subframe";
    case LinkTarget::newWindow:
      return "new-window";
  }
  return "?";
}

// The platform checks that every decision handler is called: one released uncalled raises an
// exception in the app, so the engine reports it as a broken rule. The check is made when the
// last copy of the handler goes, on the thread that drops it.
struct Loader::Decision {
  Decision(Device& owner, std::shared_ptr<const SafetyFlag> engineFlag, Pending pending)
      : device(owner),
        engine(std::move(engineFlag)),
        process(owner.appProcess()),
        navigation(std::move(pending)) {}
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;

  ~Decision() {
    // Nothing is owed once the engine, or the app process that got the handler, is gone or going.
    if (called || !engine->alive() || !process->alive()) {
      return;
    }
    device.violation(kArea, "decision handler released without being called",
                     {urlField(navigation)});
  }

  Device& device;
  std::shared_ptr<const SafetyFlag> engine;
  std::shared_ptr<const SafetyFlag> process;
  Pending navigation;
  // Called at all, even too late or from the wrong thread: that is judged where it happens.
  std::atomic<bool> called = false;
  bool decided = false;
};

void Loader::request(const std::string& url, platform::URLRequest request,
                     platform::NavigationType type, LinkTarget target, bool byPage) {
  const auto normalized = urls::normalize(url);
  platform::NavigationAction action;
  action.request = std::move(request);
  action.request.url = normalized ? platform::URL::fromString(*normalized) : std::nullopt;
  action.navigationType = type;
  platform::FrameInfo frame = view_.mainFrame();
  if (target == LinkTarget::subframe) {
    // The link sits in the subframe it navigates; its page is taken to share the main origin.
    frame.isMainFrame = false;
  }
  action.sourceFrame = frame;
  if (target != LinkTarget::newWindow) {
    action.targetFrame = frame;
  }
  Pending pending{normalized, type, target, network::timeoutOf(action.request), byPage};
  web_.device.loop().post(
      view_.whileShown([this, action = std::move(action), pending = std::move(pending)] {
        askPolicy(action, pending);
      }));
}

void Loader::askPolicy(const platform::NavigationAction& action, const Pending& pending) {
  std::vector<TraceField> fields{urlField(pending),
                                 {"type", text::navigationType(pending.type)},
                                 {"target", targetText(pending.target)}};
  auto delegate = view_.delegate();
  if (!delegate) {
    web_.device.log(kArea, Direction::world, "allowed (no navigation delegate)", fields);
    apply(pending, platform::NavigationActionPolicy::allow);
    return;
  }
  web_.device.log(kArea, Direction::toApp, "decidePolicyForNavigationAction", fields);
  auto decision = std::make_shared<Decision>(web_.device, web_.lifetime.flag(), pending);
  auto decide = view_.whileShown([this, decision](platform::NavigationActionPolicy policy) {
    this->decide(*decision, policy);
  });
  delegate->decidePolicyForNavigationAction(
      view_, action, [decision, decide](platform::NavigationActionPolicy policy) mutable {
        decision->called = true;
        decide(policy);
      });
}

void Loader::decide(Decision& decision, platform::NavigationActionPolicy policy) {
  if (!web_.device.requireMainThread(kArea, "decisionHandler")) {
    return;
  }
  std::vector<TraceField> fields{urlField(decision.navigation)};
  if (decision.decided) {
    web_.device.violation(kArea, "decision handler called twice", std::move(fields));
    return;
  }
  decision.decided = true;
  const bool allow = policy == platform::NavigationActionPolicy::allow;
  web_.device.log(kArea, Direction::toPlatform, allow ? "decision allow" : "decision cancel",
                  std::move(fields));
  apply(decision.navigation, policy);
}

void Loader::apply(const Pending& navigation, platform::NavigationActionPolicy policy) {
  // A cancelled navigation simply does not happen; nothing reports it as a failure.
  if (policy != platform::NavigationActionPolicy::allow) {
    return;
  }
  if (!navigation.url) {
    web_.device.log(kArea, Direction::world, "nothing to load (no URL)");
    return;
  }
  const auto& url = *navigation.url;
  switch (navigation.target) {
    case LinkTarget::mainFrame:
      if (isSameDocument(navigation)) {
        navigateWithinDocument(navigation);
      } else {
        beginMain(navigation);
      }
      break;
    case LinkTarget::subframe:
      loadSubframe(navigation);
      break;
    case LinkTarget::newWindow:
      web_.device.log(kArea, Direction::world, "new window not opened (no UI delegate)",
                      {urlField(url, navigation.byPage)});
      break;
  }
}

bool Loader::isSameDocument(const Pending& navigation) const {
  // As a browser does: only an address with a fragment, the document's own otherwise, scrolls
  // within the document; a reload and an address without a fragment load anew.
  const auto* document = view_.document();
  if (document == nullptr || !navigation.url ||
      navigation.type == platform::NavigationType::reload) {
    return false;
  }
  const auto [target, hasFragment] = urls::splitFragment(*navigation.url);
  return hasFragment && target == urls::splitFragment(document->urlText()).first;
}

void Loader::navigateWithinDocument(const Pending& navigation) {
  // A load of another document still in progress gives way, as to any navigation.
  abandon(Abandon::superseded);
  view_.moveWithinDocument(*navigation.url);
  web_.device.log(kArea, Direction::world, "same-document navigation", {urlField(navigation)});
}

void Loader::abandon(Abandon how) {
  if (!provisional_) {
    return;
  }
  const auto old = *provisional_;
  provisional_.reset();
  web_.device.loop().cancel(old.task);
  switch (how) {
    case Abandon::superseded: {
      const auto code = platform::URLError::cancelled;
      view_.postToDelegate(
          "didFailProvisionalNavigation",
          {{"navigation", std::to_string(old.id)},
           urlField(old.url, old.byPage),
           {"domain", std::string(platform::URLErrorDomain)},
           {"code", std::to_string(static_cast<long>(code))}},
          [id = old.id, code](platform::NavigationDelegate& delegate, platform::WebView& web) {
            delegate.didFailProvisionalNavigation(web, id, urlError(code, "cancelled"));
          });
      break;
    }
    case Abandon::processEnded:
      web_.device.log(kArea, Direction::world, "navigation abandoned",
                      {{"navigation", std::to_string(old.id)}, urlField(old.url, old.byPage)});
      break;
    case Abandon::silently:
      break;
  }
}

void Loader::beginMain(const Pending& navigation) {
  // A main-frame navigation replaces one still in progress, which fails as cancelled.
  abandon(Abandon::superseded);
  const auto& url = *navigation.url;
  const auto id = web_.nextNavigation++;
  view_.postToDelegate("didStartProvisionalNavigation",
                       {{"navigation", std::to_string(id)}, urlField(navigation)},
                       [id](platform::NavigationDelegate& delegate, platform::WebView& web) {
                         delegate.didStartProvisionalNavigation(web, id);
                       });
  const auto time = network::loadTime(web_.network, url, navigation.timeout);
  // Scheduled after the start was posted, so that the start comes first even with no latency.
  const auto task =
      web_.device.loop().schedule(time.wait, view_.whileShown([this, id] { finishMain(id); }));
  provisional_ = Provisional{id, url, task, time.timesOut, navigation.byPage};
}

void Loader::finishMain(platform::Navigation navigation) {
  if (!provisional_ || provisional_->id != navigation) {
    return;
  }
  const auto url = provisional_->url;
  const bool timedOut = provisional_->timesOut;
  const bool byPage = provisional_->byPage;
  provisional_.reset();
  if (auto error = loadError(url, timedOut)) {
    view_.tellDelegate("didFailProvisionalNavigation",
                       {{"navigation", std::to_string(navigation)},
                        urlField(url, byPage),
                        {"domain", error->domain},
                        {"code", std::to_string(error->code)}},
                       [navigation, error = *error](platform::NavigationDelegate& delegate,
                                                    platform::WebView& web) {
                         delegate.didFailProvisionalNavigation(web, navigation, error);
                       });
    return;
  }
  view_.commit(url, byPage);
}

void Loader::loadSubframe(const Pending& navigation) {
  const auto url = *navigation.url;
  const bool byPage = navigation.byPage;
  const auto time = network::loadTime(web_.network, url, navigation.timeout);
  web_.device.loop().schedule(time.wait, view_.whileShown([this, url, byPage,
                                                           timedOut = time.timesOut] {
    // The app hears nothing of a subframe's load.
    if (auto error = loadError(url, timedOut)) {
      web_.device.log(kArea, Direction::world, "subframe load failed",
                      {urlField(url, byPage),
                       {"domain", error->domain},
                       {"code", std::to_string(error->code)}});
      return;
    }
    // A subframe loads the page served at its address, as a main frame does: the table notes it.
    web_.pages.find(url, false);
    web_.device.log(kArea, Direction::world, "page loaded in a subframe", {urlField(url, byPage)});
  }));
}

std::optional<platform::Error> Loader::loadError(const std::string& url, bool timedOut) {
  if (auto error = network::loadError(web_.network, url, timedOut)) {
    return error;
  }
  // An injected failure waits for a load that the network answers.
  if (urls::overNetwork(url) && web_.failNext) {
    return std::exchange(web_.failNext, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace velto::sim
