// The call screen's system thread: report completions run on one long-lived thread beside the main
// loop, and what they do still lands in one order in the timeline.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/calls.h"
#include "sim/Device.h"
#include "sim/calls/CallScreen.h"
#include "support/Scenarios.h"

namespace velto::sim {
namespace {

namespace p = velto::platform;
using namespace std::chrono_literals;

const p::UUID kFirst = *p::UUID::fromString("6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60");
const p::UUID kSecond = *p::UUID::fromString("0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47");

p::CallUpdate ringing() {
  p::CallUpdate update;
  update.remoteHandle = p::Handle{p::HandleType::generic, "caller"};
  return update;
}

struct Phone {
  Phone() { provider = device.makeCallProvider(p::ProviderConfiguration{}); }
  std::vector<std::string> lines(std::size_t from) const {
    std::vector<std::string> out;
    const auto& events = device.trace().events();
    for (std::size_t i = from; i < events.size(); ++i) {
      out.push_back(events[i].event.str());
    }
    return out;
  }
  Device device{DeviceOptions{}};
  std::shared_ptr<p::CallProvider> provider;
};

TEST(SystemThread, CompletionsShareOneLongLivedThreadOffTheMainOne) {
  Phone phone;
  std::vector<std::thread::id> threads;
  for (const auto& id : {kFirst, kSecond}) {
    phone.provider->reportNewIncomingCallWithUUID(
        id, ringing(),
        [&threads](std::optional<p::Error>) { threads.push_back(std::this_thread::get_id()); });
  }
  phone.device.advance(1s);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]) << "one thread of the system's, not one per completion";
}

// What a completion does on the system thread comes right after its completion line, before the
// main loop's next line, even when the main loop has more to do at the same instant.
TEST(SystemThread, WhatACompletionTracesComesBeforeTheMainLoopGoesOn) {
  Phone phone;
  auto provider = phone.provider;
  phone.provider->reportNewIncomingCallWithUUID(
      kFirst, ringing(), [provider, &phone](std::optional<p::Error>) {
        // Ends it from the system's thread, as the platform allows, and lets the main loop run
        // meanwhile if it would.
        std::this_thread::sleep_for(5ms);
        provider->reportCallWithUUID(kFirst, phone.device.now(), p::CallEndedReason::failed);
      });
  phone.device.loop().schedule(
      300ms, [&phone] { phone.device.log("test", Direction::world, "main loop goes on"); });
  const auto mark = phone.device.trace().events().size();
  phone.device.advance(1s);
  EXPECT_EQ(phone.lines(mark),
            (std::vector<std::string>{"reportNewIncomingCall completion", "reportCallWithUUID",
                                      "main loop goes on"}));
  const auto& ended = phone.device.trace().events()[mark + 1];
  EXPECT_NE(ended.line().find("thread=system"), std::string::npos) << ended.line();
}

// The same scenario gives the same timeline however the threads are scheduled.
TEST(SystemThread, RunsWithConcurrentCompletionsStayDeterministic) {
  const std::string scenario = R"(open app
wait 1s
page post {"type":"register"}
push voip {"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","expires":"${now+30s}"}
push voip {"id":"9b2e8f7a-1c3d-4e5f-8a9b-0c1d2e3f4a5b","expires":"${now+30s}"}
push voip {"id":"c0ffee00-1234-4abc-8def-0123456789ab","expires":"${now+30s}"}
wait 1s
call answer
wait 1s
call end
wait 1s
)";
  auto options = testing::appOptions();
  options.demoPages = false;
  const auto first = scenario::runScenario(scenario, "threads.scenario", options);
  ASSERT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_NE(first.timeline.find("thread=system"), std::string::npos);
  std::set<std::string> timelines;
  for (int i = 0; i < 20; ++i) {
    timelines.insert(scenario::runScenario(scenario, "threads.scenario", options).timeline);
  }
  EXPECT_EQ(timelines, std::set<std::string>{first.timeline});
}

}  // namespace
}  // namespace velto::sim
