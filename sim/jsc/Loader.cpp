#include "sim/jsc/Loader.h"
#include "sim/trace/EventNames.h"

#include <utility>

#include "sim/jsc/CommittedDocument.h"
#include "sim/jsc/EngineState.h"
#include "sim/jsc/Network.h"
#include "sim/jsc/View.h"
#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Errors.h"
#include "sim/web/Urls.h"

namespace velto::sim::jsc {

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
  web_.kernel.loop().post(
      view_.whileShown([this, action = std::move(action), pending = std::move(pending)] {
        askPolicy(action, pending);
      }));
}

void Loader::askPolicy(const platform::NavigationAction& action, const Pending& pending) {
  TraceFields fields{urlField(pending),
                     {"type", text::navigationType(pending.type)},
                     {"target", targetText(pending.target)}};
  view_.events().decidePolicy(
      action, std::move(fields),
      [this, pending](platform::NavigationActionPolicy policy) { apply(pending, policy); });
}

void Loader::apply(const Pending& navigation, platform::NavigationActionPolicy policy) {
  // A cancelled navigation simply does not happen; nothing reports it as a failure.
  if (policy != platform::NavigationActionPolicy::allow) {
    return;
  }
  if (!navigation.url) {
    web_.kernel.log(kArea, Direction::world, event::web::nothingToLoad);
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
      web_.kernel.log(kArea, Direction::world, event::web::newWindowNotOpened,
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
  web_.kernel.log(kArea, Direction::world, event::web::sameDocumentNavigation,
                  {urlField(navigation)});
}

void Loader::abandon(Abandon how) {
  if (!provisional_) {
    return;
  }
  const auto old = *provisional_;
  provisional_.reset();
  web_.kernel.loop().cancel(old.task);
  switch (how) {
    case Abandon::superseded:
      view_.events().didFail(old.id, urlField(old.url, old.byPage),
                             urlError(platform::URLError::cancelled, "cancelled"));
      break;
    case Abandon::processEnded:
      web_.kernel.log(kArea, Direction::world, event::web::navigationAbandoned,
                      {{"navigation", TraceValue::number(old.id)}, urlField(old.url, old.byPage)});
      break;
    case Abandon::silently:
      break;
  }
}

void Loader::beginMain(const Pending& navigation) {
  // A main-frame navigation replaces one still in progress, which fails as cancelled.
  abandon(Abandon::superseded);
  const auto& url = *navigation.url;
  const auto id = web_.front.nextNavigation();
  view_.events().didStart(id, urlField(navigation));
  const auto time = network::loadTime(web_.front.network(), url, navigation.timeout);
  // Scheduled after the start was posted, so that the start comes first even with no latency.
  const auto task =
      web_.kernel.loop().schedule(time.wait, view_.whileShown([this, id] { finishMain(id); }));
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
  auto error = loadError(url, timedOut);
  if (!error && web_.pages.answersNoContent(url)) {
    // A 204 answer brings no document: the one shown stays, and the load fails as interrupted.
    error = platform::Error{std::string(kWebKitLoadErrorDomain), kWebKitErrorFrameLoadInterrupted,
                            "Frame load interrupted"};
  }
  if (error) {
    view_.events().tellDelegate(event::web::didFailProvisionalNavigation,
                                {{"navigation", TraceValue::number(navigation)},
                                 urlField(url, byPage),
                                 {"domain", error->domain},
                                 {"code", TraceValue::number(error->code)}},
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
  const auto time = network::loadTime(web_.front.network(), url, navigation.timeout);
  web_.kernel.loop().schedule(
      time.wait, view_.whileShown([this, url, byPage, timedOut = time.timesOut] {
        // The app hears nothing of a subframe's load.
        if (auto error = loadError(url, timedOut)) {
          web_.kernel.log(kArea, Direction::world, event::web::subframeLoadFailed,
                          {urlField(url, byPage),
                           {"domain", error->domain},
                           {"code", TraceValue::number(error->code)}});
          return;
        }
        // A subframe loads the page served at its address, as a main frame does: the table notes
        // it.
        web_.pages.find(url, false);
        web_.kernel.log(kArea, Direction::world, event::web::pageLoadedInSubframe,
                        {urlField(url, byPage)});
      }));
}

std::optional<platform::Error> Loader::loadError(const std::string& url, bool timedOut) {
  if (auto error = network::loadError(web_.front.network(), url, timedOut)) {
    return error;
  }
  // An injected failure waits for a load that the network answers.
  if (urls::overNetwork(url) && web_.failNext) {
    return std::exchange(web_.failNext, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace velto::sim::jsc
