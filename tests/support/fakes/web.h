// Test doubles for `platform/web.h`, written against the platform only.
//   FakeNavigationDelegate  records each navigation callback and decides as told
//   FakeMessageHandler      records each script message
//   ScriptResults           a script's completion: the results it got and their threads
//
// Each records the thread a callback came on, for suites that check the platform's threads.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/web.h"

namespace velto::testing {

class FakeNavigationDelegate final : public platform::NavigationDelegate {
 public:
  // What the delegate decides; absent leaves the decision handler uncalled.
  std::optional<platform::NavigationActionPolicy> policy = platform::NavigationActionPolicy::allow;
  bool decideTwice = false;
  // Keeps every decision handler it gets (else one left uncalled goes when the callback returns).
  bool keepHandlers = false;
  // Events name their navigation ("start 1"); off for engines whose numbers are their own.
  bool numbered = true;

  std::vector<std::function<void(platform::NavigationActionPolicy)>> kept;
  std::vector<platform::NavigationAction> actions;
  std::vector<platform::Error> failures;
  // Every callback in order: "decide URL", "start N", "fail N CODE", "terminated".
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;

  // How many events begin with `prefix`.
  long count(std::string_view prefix) const {
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& event) { return event.starts_with(prefix); });
  }

  void decidePolicyForNavigationAction(
      platform::WebView&, const platform::NavigationAction& action,
      std::function<void(platform::NavigationActionPolicy)> decisionHandler) override {
    actions.push_back(action);
    record("decide " + (action.request.url ? action.request.url->absoluteString() : "none"));
    if (policy) {
      decisionHandler(*policy);
      if (decideTwice) {
        decisionHandler(*policy);
      }
    }
    if (keepHandlers) {
      kept.push_back(std::move(decisionHandler));
    }
  }
  void didStartProvisionalNavigation(platform::WebView&, platform::Navigation navigation) override {
    record("start" + number(navigation));
  }
  void didFailProvisionalNavigation(platform::WebView&, platform::Navigation navigation,
                                    const platform::Error& error) override {
    failures.push_back(error);
    record("fail" + number(navigation) + " " + std::to_string(error.code));
  }
  void webViewWebContentProcessDidTerminate(platform::WebView&) override { record("terminated"); }

 private:
  std::string number(platform::Navigation navigation) const {
    return numbered ? " " + std::to_string(navigation) : "";
  }
  void record(std::string event) {
    events.push_back(std::move(event));
    threads.push_back(std::this_thread::get_id());
  }
};

class FakeMessageHandler final : public platform::ScriptMessageHandler {
 public:
  std::vector<platform::ScriptMessage> messages;
  std::vector<std::thread::id> threads;
  void didReceiveScriptMessage(platform::UserContentController&,
                               const platform::ScriptMessage& message) override {
    messages.push_back(message);
    threads.push_back(std::this_thread::get_id());
  }
};

// Outlives the script it is given to.
struct ScriptResults {
  std::vector<platform::ScriptResult> got;
  std::vector<std::thread::id> threads;
  platform::ScriptCompletion completion() {
    return [this](const platform::ScriptResult& result) {
      got.push_back(result);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

}  // namespace velto::testing
