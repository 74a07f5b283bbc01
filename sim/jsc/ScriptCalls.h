// The scripts the app runs in the simulated engine's scripted documents: the log of those run,
// with the answers held for later. Their numbers and the handing of every result to the app are
// the front's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/web/Backend.h"
#include "sim/web/Settings.h"

namespace velto::sim::jsc {

// The scripts the app ran in scripted documents, and the answers held for later.
class ScriptCalls {
 public:
  explicit ScriptCalls(WebFront& front) : front_(front) {}
  ScriptCalls(const ScriptCalls&) = delete;
  ScriptCalls& operator=(const ScriptCalls&) = delete;

  // The number of the next script the app runs (the engine's series).
  std::uint64_t nextId() { return front_.nextScript(); }
  const WebEngineSettings& settings() const { return front_.settings(); }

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

  // Hands a script's result to the app (through the front).
  void deliver(std::uint64_t id, platform::ScriptCompletion completion,
               platform::ScriptResult result) {
    front_.scriptFinished(id, std::move(completion), std::move(result));
  }

 private:
  WebFront& front_;
  ScriptAnswer answer_;
  std::vector<ScriptCall> calls_;
  std::map<std::uint64_t, platform::ScriptCompletion> held_;
};

}  // namespace velto::sim::jsc
