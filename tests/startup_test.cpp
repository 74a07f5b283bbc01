#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "support/AppHarness.h"

namespace velto::testing {
namespace {

// Only `shared()` makes the controller: it cannot be built, copied or moved by anyone else.
static_assert(!std::is_default_constructible_v<controller::TalkController>);
static_assert(!std::is_copy_constructible_v<controller::TalkController>);
static_assert(!std::is_move_constructible_v<controller::TalkController>);

TEST(StartUp, BuildsTheWindowAroundTheControllerThenRegistersForPushes) {
  AppHarness app;
  app.open();
  EXPECT_TRUE(app.inOrder({
      {"didFinishLaunchingWithOptions"},
      {"makeWindow"},
      {"setRootViewController", "TalkController"},
      {"setOverrideUserInterfaceStyle", "dark"},
      {"makeKeyAndVisible"},
      {"makeRegistry"},
      {"setDesiredPushTypes"},
      {"didFinishLaunchingWithOptions returned", "result=true"},
  }));

  auto window = app.ui().keyWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->rootViewController(), app.controller());
  EXPECT_EQ(window->overrideUserInterfaceStyle(), p::UserInterfaceStyle::dark);
  EXPECT_EQ(window->frame(), app.device().options().screenBounds);
  EXPECT_FALSE(window->isHidden());
  EXPECT_EQ(app.violations(), 0u);
}

TEST(StartUp, ReturnsTrueWhateverTheLaunchOptions) {
  for (const auto& options : {p::LaunchOptions{}, p::LaunchOptions{{"remote-notification", true}},
                              p::LaunchOptions{{"url", "https://elsewhere.example/"}}}) {
    sim::Device device(sim::DeviceOptions{});
    app::AppDelegate delegate;
    EXPECT_TRUE(delegate.didFinishLaunchingWithOptions(device.interface().application(), options));
    ASSERT_TRUE(delegate.window());
    EXPECT_EQ(delegate.window()->rootViewController(), controller::TalkController::shared());
    EXPECT_TRUE(
        controller::TalkControllerTestAccess(controller::TalkController::shared()).registry());
  }
}

// The first use may come from several threads at once: they all get the one controller.
TEST(StartUp, TheSharedControllerIsMadeOnceWhenThreadsAskForItTogether) {
  sim::Device device(sim::DeviceOptions{});
  for (int round = 0; round < 20; ++round) {
    std::vector<std::shared_ptr<controller::TalkController>> got(4);
    std::vector<std::thread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&slot] { slot = controller::TalkController::shared(); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (const auto& controller : got) {
      ASSERT_TRUE(controller);
      EXPECT_EQ(controller, got.front()) << "round " << round;
    }
    EXPECT_EQ(controller::TalkController::shared(), got.front());
    // The next process makes its own.
    device.terminateApp("the test ends this process");
  }
}

TEST(StartUp, EveryFieldStartsAtItsInitialValue) {
  AppHarness app;
  app.device().openApp();  // nothing has run on the run loop yet: no token, no page
  auto state = app.state();
  EXPECT_TRUE(state.registry());  // start-up's last step made it
  EXPECT_FALSE(state.pushToken());
  EXPECT_FALSE(state.pendingColdAnswer());
  EXPECT_FALSE(state.authenticated());
  EXPECT_FALSE(state.web());
  EXPECT_TRUE(state.provider());
  EXPECT_FALSE(state.callID());
  EXPECT_FALSE(state.deadline());
  EXPECT_FALSE(state.pendingAnswer());
  EXPECT_EQ(state.trusted(), (std::vector<std::string>{kServiceHost, kSecondHost}));
  EXPECT_EQ(state.home().absoluteString(), kHome);
  EXPECT_EQ(state.home().scheme(), "https");
  EXPECT_EQ(state.home().host(), kServiceHost);
  EXPECT_EQ(state.home().path(), "/app");
  EXPECT_FALSE(state.home().port());
}

TEST(StartUp, ConfiguresTheProviderForOneGenericVideoCallOutOfRecents) {
  AppHarness app;
  app.open();
  auto configuration = app.calls().configuration();
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->maximumCallsPerCallGroup, 1);
  EXPECT_EQ(configuration->maximumCallGroups, 1);
  EXPECT_EQ(configuration->supportedHandleTypes, std::set<p::HandleType>{p::HandleType::generic});
  EXPECT_TRUE(configuration->supportsVideo);
  EXPECT_FALSE(configuration->includesCallsInRecents);
  EXPECT_FALSE(configuration->localizedName);
  // The provider calls back on the main queue.
  EXPECT_TRUE(app.find({"setDelegate", "queue=main"}));
}

TEST(StartUp, OneControllerPerProcessAndPushRegistrationOnce) {
  AppHarness app;
  app.open();
  auto first = app.controller();
  EXPECT_EQ(app.controller(), first);
  const auto before = app.mark();
  first->startPush();
  app.wait(1s);
  EXPECT_EQ(app.count({"makeRegistry"}, before), 0u);
  EXPECT_EQ(app.count({"setDesiredPushTypes"}, before), 0u);
}

TEST(StartUp, ForegroundLaunchLoadsTheHomePageBackgroundLaunchDoesNot) {
  {
    AppHarness app;
    app.open();
    EXPECT_TRUE(app.state().web());
    EXPECT_TRUE(app.find({"loadRequest", kHome}));
  }
  {
    AppHarness app;
    app.device().launchInBackground();
    app.wait(5s);
    EXPECT_FALSE(app.state().web());
    EXPECT_FALSE(app.find({"loadRequest"}));
  }
}

}  // namespace
}  // namespace velto::testing
