#include "sim/web/ScriptCalls.h"

#include <algorithm>
#include <utility>

#include <boost/json/serialize.hpp>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

platform::ScriptResult defaultAnswer(bool async) {
  if (async) {
    return platform::ScriptResult{std::nullopt, platform::JSONValue(true)};
  }
  return platform::ScriptResult{};
}

}  // namespace

ScriptCalls::ScriptCalls(Device& device, const WebEngineSettings& settings)
    : device_(device), settings_(settings) {}

std::optional<platform::ScriptResult> ScriptCalls::record(const ScriptCall& call,
                                                          platform::ScriptCompletion& complete) {
  if (settings_.keepScriptLog) {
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

void ScriptCalls::deliver(std::uint64_t id, platform::ScriptCompletion completion,
                          platform::ScriptResult result) {
  auto task = [this, id, completion = std::move(completion), result = std::move(result)] {
    std::vector<TraceField> fields{{"script", std::to_string(id)}};
    for (auto& field : text::scriptResult(result)) {
      fields.push_back(std::move(field));
    }
    if (!completion) {
      device_.log(area::web, Direction::world, "script finished (no result asked for)",
                  std::move(fields));
      return;
    }
    device_.log(area::web, Direction::toApp, "script result", std::move(fields));
    completion(result);
  };
  device_.loop().post(device_.whileAppLives(lifetime_.wrap(std::move(task))));
}

}  // namespace velto::sim
