// One web view's navigation loader: a navigation from its request through the app's policy
// decision to its start, then its commit or failure; same-document moves and subframe loads; and
// the one way a load under way is abandoned.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/web/Backend.h"

namespace velto::sim::jsc {

class View;
struct EngineState;

class Loader {
 public:
  Loader(EngineState& web, View& view) : web_(web), view_(view) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // A navigation as the app or the page asks for it (`byPage`: the page asked, so its address is
  // the page's text in every line about it). The policy question is a task of its own, never
  // asked inside the call that started it.
  void request(const std::string& url, platform::URLRequest request, platform::NavigationType type,
               LinkTarget target, bool byPage);

  // Whether the main frame's navigation is between its start and its commit or failure.
  bool loading() const { return provisional_.has_value(); }

  enum class Abandon {
    // A newer navigation takes its place: the app hears it failed as cancelled.
    superseded,
    // The content process ended: the trace says so, the app hears of the process instead.
    processEnded,
    // The view or the app goes: nobody is told.
    silently,
  };
  // Drops the main frame's load under way, if any.
  void abandon(Abandon how);

  // A navigation between its request and the policy's decision.
  struct Pending {
    // Normalised; absent when the text is no absolute URL.
    std::optional<std::string> url;
    platform::NavigationType type = platform::NavigationType::other;
    LinkTarget target = LinkTarget::mainFrame;
    // Absent: no limit.
    std::optional<Duration> timeout;
    // The page asked for it: its address is the page's (`TraceField::fromPage`).
    bool byPage = false;
  };

 private:
  struct Provisional {
    platform::Navigation id = 0;
    std::string url;
    RunLoop::TaskId task = 0;
    // It ends at its request's timeout, before the network answers.
    bool timesOut = false;
    bool byPage = false;
  };

  void askPolicy(const platform::NavigationAction& action, const Pending& pending);
  void apply(const Pending& navigation, platform::NavigationActionPolicy policy);
  // Whether the navigation goes to a fragment of the committed document, which stays.
  bool isSameDocument(const Pending& navigation) const;
  void navigateWithinDocument(const Pending& navigation);
  void beginMain(const Pending& navigation);
  void finishMain(platform::Navigation navigation);
  void loadSubframe(const Pending& navigation);
  // The error a load of `url` meets before it commits: the network's, or the failure injected
  // for the next load that reaches the network.
  std::optional<platform::Error> loadError(const std::string& url, bool timedOut);

  EngineState& web_;
  View& view_;
  // The main frame's navigation between its start and its commit or failure.
  std::optional<Provisional> provisional_;
};

}  // namespace velto::sim::jsc
