// What the front of the web engine keeps for every back end: the network's conditions as the
// outside world sets them, the engine's settings, and the scripts a scripted document ran (the
// simulated engine's; another engine runs none).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/web.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

struct NetworkSettings {
  bool online = true;
  // From a navigation's start to its commit or failure. A load over the network whose request
  // has a shorter timeout fails as timed out at its timeout instead.
  Duration latency = std::chrono::milliseconds(200);
  std::set<std::string> unresolvableHosts;
};

struct WebEngineSettings {
  // An error of a page's own code fails the run (a ✗ line), unless the scenario expects them
  // (`use page-errors`), when it is a line of the world's (•).
  bool pageErrorsFail = true;
  // The first such failing error ends the run at once (`Kernel::endRun`): a scenario's run, which
  // then reports it rather than wait for what it kept from happening.
  bool pageErrorEndsRun = false;
  // The simulated engine's, which others do not read:
  // pending script completions get an error when their document goes away (the platform is
  // believed to do so, not confirmed);
  bool failPendingScriptsOnUnload = true;
  // time a scripted document takes to answer a script;
  Duration scriptLatency = std::chrono::milliseconds(10);
  // every script a scripted document ran is kept for tests to read (`WebEngine::scriptCalls`); a
  // scenario run, which never reads it, turns it off so that a long run holds no copy of each.
  bool keepScriptLog = true;
};

// A script the app ran in a scripted document, kept so that tests can look at it and answer it.
struct ScriptCall {
  std::uint64_t id = 0;
  bool async = true;  // callAsyncJavaScript (true) or evaluateJavaScript (false)
  std::string body;
  platform::ScriptArguments arguments;
  std::string url;  // the document it ran in
  bool answered = false;
};

// How a scripted document answers a script: a result, or absent to hold it (answer it later
// with `answerScriptCall`, or never).
using ScriptAnswer = std::function<std::optional<platform::ScriptResult>(const ScriptCall& call)>;

}  // namespace velto::sim
