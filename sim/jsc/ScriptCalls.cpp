#include "sim/jsc/ScriptCalls.h"

#include <algorithm>
#include <utility>

namespace velto::sim::jsc {

namespace {

platform::ScriptResult defaultAnswer(bool async) {
  if (async) {
    return platform::ScriptResult{std::nullopt, platform::JSONValue(true)};
  }
  return platform::ScriptResult{};
}

}  // namespace

std::optional<platform::ScriptResult> ScriptCalls::record(const ScriptCall& call,
                                                          platform::ScriptCompletion& complete) {
  if (front_.settings().keepScriptLog) {
    calls_.push_back(call);
  }
  // A copy, so that an answer function may replace itself.
  auto answerFor = answer_;
  auto result = answerFor ? answerFor(call) : defaultAnswer(call.async);
  if (!result) {
    held_[call.id] = std::move(complete);
  }
  return result;
}

bool ScriptCalls::answer(std::uint64_t id, const platform::ScriptResult& result) {
  auto found = held_.find(id);
  if (found == held_.end()) {
    return false;
  }
  auto complete = std::move(found->second);
  held_.erase(found);
  markAnswered(id);
  complete(result);
  return true;
}

void ScriptCalls::markAnswered(std::uint64_t id) {
  // Numbers rise in the order scripts are logged, so the log is sorted by them.
  auto found = std::lower_bound(
      calls_.begin(), calls_.end(), id,
      [](const ScriptCall& call, std::uint64_t wanted) { return call.id < wanted; });
  if (found != calls_.end() && found->id == id) {
    found->answered = true;
  }
}

}  // namespace velto::sim::jsc
