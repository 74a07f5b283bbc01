// The scripts the app runs in web views: their numbers (as the trace shows them), the log of those
// run in scripted documents with the answers held for later, and the handing of every result to
// the app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

class Device;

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

struct WebEngineSettings {
  // Pending script completions get an error when their document goes away (the platform is
  // believed to do so, not confirmed).
  bool failPendingScriptsOnUnload = true;
  // Time a scripted document takes to answer a script.
  Duration scriptLatency = std::chrono::milliseconds(10);
  // Keep every script a scripted document ran, for tests to read (`WebEngine::scriptCalls`); a
  // scenario run, which never reads it, turns it off so that a long run holds no copy of each.
  bool keepScriptLog = true;
  // An error of a page's own code fails the run (a ✗ line), unless the scenario expects them
  // (`use page-errors`), when it is a line of the world's (•).
  bool pageErrorsFail = true;
};

class ScriptCalls {
 public:
  ScriptCalls(Device& device, const WebEngineSettings& settings);
  ScriptCalls(const ScriptCalls&) = delete;
  ScriptCalls& operator=(const ScriptCalls&) = delete;

  // The number of the next script the app runs.
  std::uint64_t nextId() { return nextId_++; }
  const WebEngineSettings& settings() const { return settings_; }

  // The log and the answers, for scripted documents.
  void setAnswer(ScriptAnswer answer) { answer_ = std::move(answer); }
  // In the order they ran (so by rising number); empty unless `keepScriptLog`.
  const std::vector<ScriptCall>& calls() const { return calls_; }
  // Logs `call` and says how it is answered: a result, or absent when it is held (`complete`
  // kept until `answer`, or until the document forgets it).
  std::optional<platform::ScriptResult> record(const ScriptCall& call,
                                               platform::ScriptCompletion& complete);
  // A scripted document goes: its held scripts can no longer be answered.
  void forget(std::uint64_t id) { held_.erase(id); }
  // Answers a held script. False when it is unknown, answered, or its document is gone.
  bool answer(std::uint64_t id, const platform::ScriptResult& result);
  void markAnswered(std::uint64_t id);

  // Hands a script's result to the app in a task of its own, traced; nothing once the app's
  // process that asked has ended.
  void deliver(std::uint64_t id, platform::ScriptCompletion completion,
               platform::ScriptResult result);

 private:
  Device& device_;
  const WebEngineSettings& settings_;
  ScriptAnswer answer_;
  std::vector<ScriptCall> calls_;
  std::map<std::uint64_t, platform::ScriptCompletion> held_;
  std::uint64_t nextId_ = 1;
  Lifetime lifetime_;
};

}  // namespace velto::sim
