// The kernel under the services: the order its topics run their subscribers in, and the process
// table (launch, end, the flag down before the app's objects go, a second package kept apart).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "sim/Device.h"
#include "sim/kernel/Kernel.h"
#include "sim/push/PushService.h"
#include "support/TraceQuery.h"
#include "support/fakes/ui.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
namespace p = velto::platform;
using velto::testing::FakeApp;
using velto::testing::TraceQuery;

struct Note {
  int value;
};

TEST(TopicTest, SubscribersRunByOrderThenInTheOrderTheySubscribed) {
  Topic<Note, int> topic;
  std::vector<std::string> heard;
  topic.subscribe([&](const Note&) { heard.push_back("late a"); }, 2);
  topic.subscribe([&](const Note&) { heard.push_back("early"); }, 0);
  topic.subscribe([&](const Note&) { heard.push_back("late b"); }, 2);
  topic.subscribe([&](const Note&) { heard.push_back("middle"); }, 1);
  topic.publish({1});
  EXPECT_EQ(heard, (std::vector<std::string>{"early", "middle", "late a", "late b"}));
}

TEST(TopicTest, ASubscriptionMadeWhilePublishingHearsFromTheNextEventOn) {
  Topic<Note> topic;
  std::vector<int> heard;
  std::size_t inner = 0;
  bool subscribed = false;
  topic.subscribe([&](const Note& note) {
    heard.push_back(note.value);
    if (!subscribed) {
      subscribed = true;
      // At the front by order, so it would run now were it not deferred.
      inner = topic.subscribe([&](const Note& n) { heard.push_back(100 + n.value); });
    }
  });
  topic.publish({1});
  EXPECT_EQ(heard, (std::vector<int>{1}));
  topic.publish({2});
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 102}));
  topic.unsubscribe(inner);
  topic.publish({3});
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 102, 3}));
}

TEST(TopicTest, AnUnsubscribedHandlerNoLongerRunsEvenWhenDroppedMidPublish) {
  Topic<Note> topic;
  std::vector<std::string> heard;
  std::size_t second = 0;
  topic.subscribe([&](const Note&) {
    heard.push_back("first");
    topic.unsubscribe(second);
  });
  second = topic.subscribe([&](const Note&) { heard.push_back("second"); });
  topic.publish({1});
  EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
}

// The services forget an ended process in a fixed order, whatever order the phone made them in:
// a probe subscribed at each place runs right after the service in that place (equal places run
// in the order they subscribed, and the services subscribed first).
TEST(ProcessEndOrderTest, ServicesForgetTheEndedProcessInTheDeclaredOrder) {
  DeviceOptions options;
  std::shared_ptr<p::CallProvider> provider;
  options.makeAppDelegate = [&provider] {
    return std::make_shared<FakeApp>([&provider](FakeApp&) {
      provider = p::System::current().makeCallProvider(p::ProviderConfiguration{});
      provider->reportNewIncomingCallWithUUID(p::System::current().makeUUID(), p::CallUpdate{},
                                              [](std::optional<p::Error>) {});
    });
  };
  Device device(std::move(options));
  device.openApp();
  // A push for a running app that never registered waits for it.
  device.pushService().deliverVoIPPush(p::JSONObject{{"call", "1"}});
  device.runUntilIdle();

  const TraceQuery trace(device.trace());
  const auto pushes = [&] { return trace.event("waiting pushes dropped").size(); };
  const auto calls = [&] { return trace.event("system ends the calls of the ended app").size(); };
  std::vector<std::string> seen;
  using Order = topics::ProcessEndOrder;
  std::vector<std::size_t> probes;
  for (auto order : {Order::interface, Order::callScreen, Order::pushService, Order::webEngine}) {
    probes.push_back(device.topics().processEnded.subscribe(
        [&, order](const topics::ProcessEnded&) {
          seen.push_back(std::to_string(static_cast<int>(order)) + ": pushes " +
                         std::to_string(pushes()) + ", calls " + std::to_string(calls()));
        },
        order));
  }
  device.terminateApp("test");
  // The probes go before what they read; the device ends the next process as it goes.
  for (auto probe : probes) {
    device.topics().processEnded.unsubscribe(probe);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0: pushes 0, calls 0", "1: pushes 1, calls 0",
                                            "2: pushes 1, calls 1", "3: pushes 1, calls 1"}));
}

class NoApplication final : public p::Application {
 public:
  void openURL(const p::URL&, const p::OpenURLOptions&, std::function<void(bool)>) override {}
};

// The process table on a kernel of its own, with two packages.
class ProcessTableTest : public ::testing::Test {
 protected:
  ProcessTableTest() {
    kernel.processes().setApplication(&application);
    kernel.topics().processEnded.subscribe([this](const topics::ProcessEnded& ended) {
      endedHeard.push_back(ended.bundleIdentifier);
    });
    kernel.topics().processForeground.subscribe([this](const topics::ProcessForeground& shown) {
      foregroundHeard.push_back(shown.bundleIdentifier);
    });
  }

  ~ProcessTableTest() override { kernel.processes().endAll(); }

  // A package whose app notes, as it goes, whether its process's flag was already down.
  AppPackage package(std::string id) {
    return AppPackage{id, [this, id] {
                        auto app = std::make_shared<FakeApp>();
                        app->onGone = [this, id] {
                          aliveAsAppWent[id] = kernel.processes().find(id)->alive();
                        };
                        return app;
                      }};
  }

  std::map<std::string, bool> aliveAsAppWent;
  std::vector<std::string> endedHeard;
  std::vector<std::string> foregroundHeard;
  NoApplication application;
  Kernel kernel{KernelOptions{TimePoint(kDefaultStart), 1, package("com.example.first")}};
};

TEST_F(ProcessTableTest, ALaunchMakesTheDelegateAndOnlyAForegroundOneComesForward) {
  Process& app = kernel.processes().current();
  EXPECT_EQ(app.bundleIdentifier(), "com.example.first");
  EXPECT_EQ(app.state(), AppState::notRunning);
  EXPECT_EQ(app.delegate(), nullptr);

  kernel.processes().launch(app, AppState::background);
  EXPECT_EQ(app.state(), AppState::background);
  ASSERT_NE(app.delegate(), nullptr);
  EXPECT_TRUE(foregroundHeard.empty());
  const auto delegate = app.delegate();
  kernel.processes().launch(app, AppState::foreground);
  EXPECT_EQ(app.delegate(), delegate) << "a running process was launched again";
  EXPECT_EQ(app.state(), AppState::background);

  kernel.processes().bringToForeground(app);
  EXPECT_EQ(app.state(), AppState::foreground);
  EXPECT_EQ(foregroundHeard, (std::vector<std::string>{"com.example.first"}));
  const TraceQuery trace(kernel.trace());
  EXPECT_EQ(trace.names(),
            (std::vector<std::string>{
                "launch app in the background", "didFinishLaunchingWithOptions",
                "didFinishLaunchingWithOptions returned", "app enters the foreground"}));
}

TEST_F(ProcessTableTest, EndingDropsTheFlagBeforeTheAppsObjectsThenTheServicesHear) {
  Process& app = kernel.processes().current();
  kernel.processes().launch(app, AppState::foreground);
  const auto flag = app.flag();
  std::vector<std::string> exits;
  app.atExit(
      [&] { exits.push_back(std::string("first, flag ") + (flag->alive() ? "up" : "down")); });
  app.atExit([&] { exits.push_back("second"); });
  const auto services = kernel.topics().processEnded.subscribe([&](const topics::ProcessEnded&) {
    exits.push_back(app.delegate() ? "services, delegate held" : "services, delegate dropped");
  });

  kernel.processes().terminate(app, "test");
  EXPECT_EQ(exits,
            (std::vector<std::string>{"second", "first, flag down", "services, delegate dropped"}));
  EXPECT_EQ(aliveAsAppWent.at("com.example.first"), false);
  EXPECT_FALSE(flag->alive());
  EXPECT_EQ(app.state(), AppState::terminated);
  EXPECT_TRUE(app.alive()) << "the next process has a flag of its own";
  EXPECT_NE(app.flag(), flag);
  EXPECT_TRUE(TraceQuery(kernel.trace()).event("app terminated").field("why", "test").size() == 1);

  // The hooks went with the process: a later end runs none of them again.
  exits.clear();
  kernel.processes().end(app);
  EXPECT_EQ(exits, (std::vector<std::string>{"services, delegate dropped"}));
  EXPECT_EQ(app.state(), AppState::terminated);
  kernel.processes().terminate(app, "not running");
  EXPECT_EQ(TraceQuery(kernel.trace()).event("app terminated").size(), 1u);
  kernel.topics().processEnded.unsubscribe(services);
}

TEST_F(ProcessTableTest, ASecondPackageIsKeptApart) {
  Process& first = kernel.processes().current();
  Process& second = kernel.processes().install(package("com.example.second"));
  EXPECT_EQ(&kernel.processes().install(package("com.example.second")), &second);
  EXPECT_EQ(kernel.processes().size(), 2u);
  EXPECT_EQ(kernel.processes().find("com.example.second"), &second);
  EXPECT_EQ(kernel.processes().find("com.example.none"), nullptr);
  EXPECT_EQ(&kernel.processes().current(), &first) << "installing changed the current package";

  kernel.processes().launch(first, AppState::foreground);
  kernel.processes().launch(second, AppState::background);
  const auto firstFlag = first.flag();
  int firstRuns = 0;
  kernel.loop().schedule(1s, kernel.whileAppLives([&] { ++firstRuns; }));
  int secondRuns = 0;
  kernel.loop().schedule(1s, second.whileAlive([&] { ++secondRuns; }));
  bool firstExitRan = false;
  first.atExit([&] { firstExitRan = true; });

  kernel.processes().terminate(second, "test");
  kernel.advance(2s);
  EXPECT_EQ(endedHeard, (std::vector<std::string>{"com.example.second"}));
  EXPECT_EQ(second.state(), AppState::terminated);
  EXPECT_EQ(aliveAsAppWent.at("com.example.second"), false);
  EXPECT_EQ(secondRuns, 0);
  EXPECT_EQ(first.state(), AppState::foreground);
  EXPECT_NE(first.delegate(), nullptr);
  EXPECT_EQ(first.flag(), firstFlag);
  EXPECT_TRUE(firstFlag->alive());
  EXPECT_FALSE(firstExitRan);
  EXPECT_EQ(firstRuns, 1);

  kernel.processes().makeCurrent(second);
  EXPECT_EQ(kernel.appProcess(), second.flag());
}

TEST_F(ProcessTableTest, APackageWithoutADelegateBreaksTheRuleWhenLaunched) {
  Process& bare = kernel.processes().install(AppPackage{"com.example.bare", nullptr});
  kernel.processes().launch(bare, AppState::foreground);
  EXPECT_EQ(TraceQuery(kernel.trace()).direction(Direction::violation).names(),
            (std::vector<std::string>{"no app to launch"}));
  EXPECT_TRUE(foregroundHeard.empty());
}

}  // namespace
}  // namespace velto::sim
