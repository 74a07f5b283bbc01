// The app's process on the simulated phone: what the app left queued dies with its process, and
// its flag is down before its objects go.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/system.h"
#include "sim/Device.h"
#include "support/fakes/ui.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
namespace p = velto::platform;

class DeviceProcessTest : public ::testing::Test {
 protected:
  DeviceOptions options() {
    DeviceOptions o;
    // The app notes, as it goes, whether its process's flag was already down.
    o.makeAppDelegate = [this] {
      auto app = std::make_shared<testing::FakeApp>();
      app->onGone = [this] { aliveAsAppWent = device.appProcessAlive(); };
      return app;
    };
    return o;
  }

  Device device{options()};
  std::optional<bool> aliveAsAppWent;
};

// Each way the app leaves work behind: what it posted, a timer it still holds, a callback a
// service wrapped for it.
struct Leftover {
  const char* name;
  std::function<std::shared_ptr<void>(Device&, std::function<void()>)> leave;
};

const Leftover kLeftovers[] = {
    {"main queue task",
     [](Device& device, std::function<void()> work) {
       device.mainQueue()->async(std::move(work));
       return std::shared_ptr<void>();
     }},
    {"timer still held",
     [](Device&, std::function<void()> work) {
       return std::shared_ptr<void>(
           p::System::current().scheduledTimer(1.0, false, std::move(work)));
     }},
    {"callback wrapped for the app",
     [](Device& device, std::function<void()> work) {
       device.loop().schedule(1s, device.whileAppLives(std::move(work)));
       return std::shared_ptr<void>();
     }},
};

TEST_F(DeviceProcessTest, WhatAProcessLeftBehindNeverRunsEvenInTheNextOne) {
  for (const auto& leftover : kLeftovers) {
    SCOPED_TRACE(leftover.name);
    device.openApp();
    int oldRuns = 0;
    auto heldOld = leftover.leave(device, [&] { ++oldRuns; });
    device.terminateApp("test");
    device.openApp();
    int newRuns = 0;
    auto heldNew = leftover.leave(device, [&] { ++newRuns; });
    device.advance(5s);
    EXPECT_EQ(oldRuns, 0);
    EXPECT_EQ(newRuns, 1) << "the running process's own work must still run";
    device.terminateApp("next case");
  }
}

TEST_F(DeviceProcessTest, TheFlagIsDownBeforeTheAppsObjectsGoAndStaysDown) {
  device.openApp();
  const auto first = device.appProcess();
  bool aliveAtExit = true;
  p::System::current().atProcessExit([&] { aliveAtExit = device.appProcessAlive(); });

  device.terminateApp("test");
  EXPECT_FALSE(aliveAtExit);
  EXPECT_EQ(aliveAsAppWent, false);
  EXPECT_FALSE(first->alive());

  device.openApp();
  EXPECT_TRUE(device.appProcessAlive());
  EXPECT_NE(device.appProcess(), first);
  EXPECT_FALSE(first->alive()) << "a relaunch revived the old process's flag";
}

// A test that plays the app without launching one is in the first process's time.
TEST_F(DeviceProcessTest, BeforeTheFirstLaunchTheAppSideBelongsToTheFirstProcess) {
  EXPECT_TRUE(device.appProcessAlive());
  int runs = 0;
  device.loop().schedule(1s, device.whileAppLives([&] { ++runs; }));
  device.openApp();
  device.advance(2s);
  EXPECT_EQ(runs, 1);

  device.loop().schedule(1s, device.whileAppLives([&] { ++runs; }));
  device.terminateApp("test");
  device.advance(2s);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velto::sim
