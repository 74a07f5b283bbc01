// Test doubles for `platform/calls.h`, written against the platform only.
//   FakeCallDelegate   a call-provider delegate: records each callback and holds the actions
//   FakeAnswerAction   an answer action that writes "fulfil" or "fail" to a log
//   ReportCompletion   a new-call report's completion: how often it ran, with what, on which thread
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/calls.h"

namespace velto::testing {

// Records each callback as it arrives, and on which thread; keeps the actions it is handed so the
// test can complete them.
class FakeCallDelegate final : public platform::CallProviderDelegate {
 public:
  struct Event {
    std::string callback;
    std::optional<platform::UUID> uuid;
    std::thread::id thread;
  };

  // Off: actions are seen and dropped at once, as a careless app would.
  bool keepActions = true;
  std::vector<Event> events;
  std::vector<std::shared_ptr<platform::AnswerCallAction>> answers;
  std::vector<std::shared_ptr<platform::EndCallAction>> ends;
  std::vector<std::shared_ptr<platform::CallAction>> timedOut;

  std::vector<std::string> callbacks() const {
    std::vector<std::string> names;
    for (const auto& event : events) {
      names.push_back(event.callback);
    }
    return names;
  }

  void providerDidReset(platform::CallProvider&) override {
    record("providerDidReset", std::nullopt);
  }
  void performAnswerCallAction(platform::CallProvider&,
                               std::shared_ptr<platform::AnswerCallAction> action) override {
    record("performAnswerCallAction", action->callUUID());
    if (keepActions) {
      answers.push_back(std::move(action));
    }
  }
  void performEndCallAction(platform::CallProvider&,
                            std::shared_ptr<platform::EndCallAction> action) override {
    record("performEndCallAction", action->callUUID());
    if (keepActions) {
      ends.push_back(std::move(action));
    }
  }
  void timedOutPerformingAction(platform::CallProvider&,
                                std::shared_ptr<platform::CallAction> action) override {
    record("timedOutPerformingAction", action->callUUID());
    timedOut.push_back(std::move(action));
  }

 private:
  void record(std::string callback, std::optional<platform::UUID> id) {
    events.push_back({std::move(callback), id, std::this_thread::get_id()});
  }
};

// Writes "fulfil " or "fail " to `log`, followed by its name when it has one ("fail first ").
class FakeAnswerAction final : public platform::AnswerCallAction {
 public:
  FakeAnswerAction(platform::UUID id, std::string& log, std::string name = {})
      : id_(id), log_(log), name_(std::move(name)) {}
  platform::UUID callUUID() const override { return id_; }
  void fulfill() override { write("fulfil"); }
  void fail() override { write("fail"); }

 private:
  void write(const std::string& what) { log_ += what + " " + (name_.empty() ? "" : name_ + " "); }

  platform::UUID id_;
  std::string& log_;
  std::string name_;
};

// What a report's completion was given, and where it ran. Outlives the report it is given to.
struct ReportCompletion {
  int calls = 0;
  std::optional<platform::Error> error;
  std::thread::id thread;

  std::function<void(std::optional<platform::Error>)> handler() {
    return [this](std::optional<platform::Error> e) {
      ++calls;
      error = std::move(e);
      thread = std::this_thread::get_id();
    };
  }
};

}  // namespace velto::testing
