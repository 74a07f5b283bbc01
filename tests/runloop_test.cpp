#include "sim/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace velto::sim
