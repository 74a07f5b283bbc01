#include "sim/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/hooks.h"
#include "platform/system.h"
#include "sim/Device.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, EqualDueTimesRunFirstInFirstOut) {
  RunLoop loop;
  std::string order;
  loop.schedule(100ms, [&] { order += 'b'; });
  loop.post([&] { order += 'a'; });
  loop.schedule(100ms, [&] { order += 'c'; });
  loop.schedule(50ms, [&] { order += 'x'; });
  loop.runAll();
  EXPECT_EQ(order, "axbc");
}

TEST(RunLoop, TimeIsVirtualAndMovesOnlyWithTasks) {
  RunLoop loop;
  const auto start = loop.now();
  TimePoint seen{};
  loop.schedule(1500ms, [&] { seen = loop.now(); });

  loop.runUntilIdle();  // nothing is due yet
  EXPECT_EQ(loop.now(), start);
  EXPECT_EQ(seen, TimePoint{});

  loop.advanceBy(1s);
  EXPECT_EQ(loop.now(), start + 1s);
  EXPECT_EQ(seen, TimePoint{});

  loop.advanceBy(1s);
  EXPECT_EQ(seen, start + 1500ms);  // the task saw its own due time
  EXPECT_EQ(loop.now(), start + 2s);
}

TEST(RunLoop, TasksQueuedWhileRunningRunInOrder) {
  RunLoop loop;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(3); });
    loop.schedule(0ms, [&] { order.push_back(4); });
  });
  loop.post([&] { order.push_back(2); });
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RunLoop, CancelledTasksNeverRun) {
  RunLoop loop;
  bool ran = false;
  auto id = loop.schedule(10ms, [&] { ran = true; });
  EXPECT_TRUE(loop.isPending(id));
  loop.cancel(id);
  loop.cancel(id);  // a second cancel is harmless
  EXPECT_FALSE(loop.isPending(id));
  loop.runAll();
  EXPECT_FALSE(ran);
}

TEST(RunLoop, PostsFromOtherThreadsAreQueued) {
  RunLoop loop;
  std::atomic<int> count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        loop.post([&] { count.fetch_add(1); });
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  loop.runUntilIdle();
  EXPECT_EQ(count.load(), 400);
}

// On the wall clock the main thread sleeps until another thread posts, and wakes for it.
TEST(RunLoop, AWaitForADueTaskWakesForAPostFromAnotherThread) {
  RunLoop loop;
  loop.schedule(1h, [] {});  // not due: no reason to wake
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.waitForDueTask(before + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

  std::thread poster([&loop] {
    std::this_thread::sleep_for(20ms);
    loop.post([] {});
  });
  EXPECT_TRUE(loop.waitForDueTask(std::chrono::steady_clock::now() + 60s));
  poster.join();
}

TEST(RunLoop, RunningDueTasksInBatchesLeavesTheRestDue) {
  RunLoop loop;
  int ran = 0;
  for (int i = 0; i < 5; ++i) {
    loop.post([&] { ++ran; });
  }
  loop.schedule(1s, [&] { ran += 100; });
  EXPECT_TRUE(loop.runDue(3));
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(loop.runDue(10)) << "only what is due now runs";
  EXPECT_EQ(ran, 5);
}

TEST(RunLoop, KnowsItsMainThread) {
  RunLoop loop;
  EXPECT_TRUE(loop.isMainThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = loop.isMainThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(RunLoop, AfterEachTaskHookRunsAfterEveryTask) {
  RunLoop loop;
  std::string order;
  loop.setAfterEachTask([&] { order += '|'; });
  loop.post([&] { order += 'a'; });
  loop.post([&] { order += 'b'; });
  loop.runUntilIdle();
  EXPECT_EQ(order, "a|b|");
}

// Timers as the app sees them, through the platform.
TEST(DeviceTimers, OneShotTimerFiresOnceAtItsInterval) {
  Device device(DeviceOptions{});
  int fired = 0;
  TimePoint firedAt{};
  auto timer = platform::System::current().scheduledTimer(0.25, false, [&] {
    ++fired;
    firedAt = device.loop().now();
  });
  device.advance(10s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(firedAt, device.loop().start() + 250ms);
  EXPECT_FALSE(timer->isValid());
}

TEST(DeviceTimers, InvalidatedTimerNeverFiresAndInvalidateIsIdempotent) {
  Device device(DeviceOptions{});
  bool fired = false;
  auto timer = platform::System::current().scheduledTimer(1.0, false, [&] { fired = true; });
  device.advance(500ms);
  timer->invalidate();
  timer->invalidate();
  device.advance(10s);
  EXPECT_FALSE(fired);
  EXPECT_FALSE(timer->isValid());
}

// The run loop keeps a scheduled timer until it fires or is invalidated, as the platform's does:
// an app that lets go of its reference still gets the block, repeatedly for a repeating timer.
TEST(DeviceTimers, TheRunLoopKeepsATimerTheAppLetsGo) {
  Device device(DeviceOptions{});
  int once = 0;
  int repeated = 0;
  platform::System::current().scheduledTimer(1.0, false, [&] { ++once; });
  std::weak_ptr<platform::Timer> repeating =
      platform::System::current().scheduledTimer(1.0, true, [&] { ++repeated; });
  device.advance(3500ms);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeated, 3);
  auto timer = repeating.lock();
  ASSERT_TRUE(timer);
  timer->invalidate();
  timer.reset();
  device.advance(5s);
  EXPECT_EQ(repeated, 3);
  EXPECT_TRUE(repeating.expired());
}

TEST(DeviceTimers, TimerScheduledOffTheMainThreadNeverFires) {
  Device device(DeviceOptions{});
  bool fired = false;
  std::shared_ptr<platform::Timer> timer;
  std::thread([&] {
    timer = platform::System::current().scheduledTimer(0.1, false, [&] { fired = true; });
  }).join();
  device.advance(10s);
  EXPECT_FALSE(fired);
  EXPECT_EQ(device.trace().violations(), 0u);
}

TEST(DeviceTimers, MainQueueAsyncFromAnotherThreadRunsOnTheMainThread) {
  Device device(DeviceOptions{});
  auto queue = platform::System::current().mainQueue();
  bool onMain = false;
  std::thread([&] { queue->async([&] { onMain = device.loop().isMainThread(); }); }).join();
  device.runUntilIdle();
  EXPECT_TRUE(onMain);
}

TEST(DeviceRandomness, SameSeedSameUUIDsOtherSeedOthers) {
  auto firstTwo = [](std::uint64_t seed) {
    DeviceOptions options;
    options.seed = seed;
    Device device(std::move(options));
    return std::pair{device.makeUUID(), device.makeUUID()};
  };
  const auto a = firstTwo(7);
  const auto b = firstTwo(7);
  const auto c = firstTwo(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.first, a.second);
  EXPECT_NE(a.first, c.first);
  // Version 4, RFC 4122 variant.
  const auto text = a.first.lowercaseString();
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

// Scoped current run loops, as steps: a letter makes that loop current in a scope of its own, '-'
// ends the innermost scope. After each step the clock reads the loop named in `current` at that
// place ('.' for none).
TEST(CurrentRunLoop, EndingAScopePutsBackTheOneBefore) {
  struct Case {
    std::string steps;
    std::string current;
  };
  const Case cases[] = {
      {"a-", "a."},          // one, then none
      {"ab--", "aba."},      // nested
      {"abc---", "abcba."},  // nested deeper
      {"a-b-", "a.b."},      // one after the other
      {"aa--", "aaa."},      // the same loop twice
      {"aba---", "ababa."},  // an outer loop again inside
      {"ab-c--", "abaca."},  // a second inner one after the first ended
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.steps.size(), c.current.size());
    // Distinct starts, so the clock shows which loop it reads.
    RunLoop loops[] = {RunLoop(TimePoint(kDefaultStart) + 1h),
                       RunLoop(TimePoint(kDefaultStart) + 2h),
                       RunLoop(TimePoint(kDefaultStart) + 3h)};
    std::vector<std::unique_ptr<ScopedCurrentRunLoop>> scopes;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i] == '-') {
        scopes.pop_back();
      } else {
        scopes.push_back(std::make_unique<ScopedCurrentRunLoop>(loops[c.steps[i] - 'a']));
      }
      RunLoop* expected = c.current[i] == '.' ? nullptr : &loops[c.current[i] - 'a'];
      EXPECT_EQ(RunLoop::current(), expected) << c.steps << " step " << i;
      EXPECT_EQ(VirtualClock::now(), expected ? expected->now() : TimePoint(kDefaultStart))
          << c.steps << " step " << i;
    }
  }
}

TEST(CurrentRunLoopDeathTest, EndingAnOuterScopeFirstStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RunLoop outerLoop;
        RunLoop innerLoop;
        auto outer = std::make_unique<ScopedCurrentRunLoop>(outerLoop);
        ScopedCurrentRunLoop inner(innerLoop);
        outer.reset();
      },
      "current run loops ended out of order");
}

// Tests make a device inside another's lifetime; the outer one must be whole again afterwards.
TEST(DeviceNesting, ADeviceMadeInsideAnotherPutsTheOuterBackWhenItGoes) {
  DeviceOptions options;
  options.start = TimePoint(kDefaultStart) + 1h;
  Device outer(options);
  {
    Device inner(DeviceOptions{});
    EXPECT_EQ(&platform::System::current(), static_cast<platform::System*>(&inner));
    EXPECT_EQ(&platform::PlatformHooks::current(), static_cast<platform::PlatformHooks*>(&inner));
    EXPECT_EQ(RunLoop::current(), &inner.loop());
  }
  EXPECT_EQ(&platform::System::current(), static_cast<platform::System*>(&outer));
  EXPECT_EQ(&platform::PlatformHooks::current(), static_cast<platform::PlatformHooks*>(&outer));
  EXPECT_EQ(RunLoop::current(), &outer.loop());
  EXPECT_EQ(VirtualClock::now(), outer.loop().now());

  // The outer platform still serves the app through the globals.
  bool fired = false;
  auto timer = platform::System::current().scheduledTimer(0.5, false, [&] { fired = true; });
  outer.advance(1s);
  EXPECT_TRUE(fired);
  EXPECT_EQ(outer.trace().violations(), 0u);
}

}  // namespace
}  // namespace velto::sim
