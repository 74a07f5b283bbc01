// The phone's time: virtual waits jump from task to task; wall-clock waits sleep, run an engine's
// pump and end at the watchdog's limit. Wall-clock limits here are milliseconds.
#include "sim/kernel/TimeController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/Kernel.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loop, its watchdog (which halts the loop as the kernel's does) and what ran when.
struct Phone {
  RunLoop loop;
  std::vector<std::string> timeOuts;
  Watchdog watchdog{[this](const std::string& running) {
    timeOuts.push_back(running);
    loop.halt();
  }};
  std::vector<std::pair<std::string, Duration>> ran;

  void at(Duration when, std::string what) {
    loop.schedule(when, [this, when, what] { ran.emplace_back(what, loop.elapsed()); });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, when] : ran) {
      out.push_back(name);
    }
    return out;
  }
};

TEST(VirtualTime, AdvanceRunsWhatFallsDueAtItsTimeAndStopsAtTheEnd) {
  Phone phone;
  VirtualTime time(phone.loop, phone.watchdog);
  phone.at(1s, "first");
  phone.at(3s, "at the end");
  phone.at(4s, "after");
  time.advance(3s);
  ASSERT_EQ(phone.names(), (std::vector<std::string>{"first", "at the end"}));
  EXPECT_EQ(phone.ran[0].second, 1s);
  EXPECT_EQ(phone.loop.elapsed(), 3s);
  EXPECT_FALSE(time.followsWallClock());
}

TEST(VirtualTime, WaitUntilEndsWhenTheConditionHoldsOrAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<Duration> tasks;  // each sets the condition's count one higher
    int needed;                   // tasks that must have run for the condition to hold
    Duration limit;
    bool met;
    Duration endsAt;
    std::size_t run;
  };
  const Case cases[] = {
      {"already true: no time passes", {1s}, 0, 5s, true, 0s, 0},
      {"met by the second task", {1s, 2s, 3s}, 2, 10s, true, 2s, 2},
      {"met by a task due at the limit", {5s}, 1, 5s, true, 5s, 1},
      {"limit reached with tasks before and after it", {1s, 7s}, 2, 5s, false, 5s, 1},
      {"nothing due: a jump to the limit", {}, 1, 5s, false, 5s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    VirtualTime time(phone.loop, phone.watchdog);
    for (const auto when : c.tasks) {
      phone.at(when, "task");
    }
    int looks = 0;
    const bool met = time.waitUntil(
        [&] {
          ++looks;
          return static_cast<int>(phone.ran.size()) >= c.needed;
        },
        c.limit);
    EXPECT_EQ(met, c.met);
    EXPECT_EQ(phone.loop.elapsed(), c.endsAt);
    EXPECT_EQ(phone.ran.size(), c.run);
    // It looks after each step, not once per nanosecond of virtual time.
    EXPECT_LE(looks, static_cast<int>(c.tasks.size()) + 2);
  }
}

TEST(VirtualTime, WaitUntilEndsOnceTimeRanOut) {
  Phone phone;
  VirtualTime time(phone.loop, phone.watchdog);
  phone.at(1s, "task");
  phone.watchdog.expire("a page's loop");
  EXPECT_FALSE(time.waitUntil([] { return false; }, 1h));
  EXPECT_EQ(phone.loop.elapsed(), 0s);
  EXPECT_EQ(phone.timeOuts, (std::vector<std::string>{"a page's loop"}));
}

// An engine's event loop: counts its turns and blocks as a poll would, until `until`.
class FakePump final : public TimePump {
 public:
  void pumpPending() override { ++pending; }
  void pumpUntil(Clock::time_point until) override {
    ++waits;
    std::this_thread::sleep_until(until);
  }
  int pending = 0;
  int waits = 0;
};

TEST(WallClockTime, WaitsRunThePumpAndWhatFallsDue) {
  Phone phone;
  int sleeps = 0;
  WallClockTime time(phone.loop, phone.watchdog, [&] { ++sleeps; });
  FakePump pump;
  time.setPump(&pump);
  phone.at(5ms, "due");
  const auto start = Clock::now();
  EXPECT_TRUE(time.waitUntil([&] { return pump.waits >= 2 && !phone.ran.empty(); }, 10s));
  EXPECT_EQ(phone.names(), (std::vector<std::string>{"due"}));
  EXPECT_GE(pump.pending, 2);
  // Asleep before each turn that blocks: the held output goes out first.
  EXPECT_GE(sleeps, pump.waits);
  // The phone's clock moved with the wall clock, no further.
  EXPECT_GE(phone.loop.elapsed(), 5ms);
  EXPECT_LE(phone.loop.elapsed(), std::chrono::duration_cast<Duration>(Clock::now() - start));
}

TEST(WallClockTime, TheWatchdogEndsAWaitAtTheLimit) {
  for (const bool withPump : {false, true}) {
    SCOPED_TRACE(withPump ? "with a pump" : "without a pump");
    Phone phone;
    WallClockTime time(phone.loop, phone.watchdog, nullptr);
    FakePump pump;
    if (withPump) {
      time.setPump(&pump);
    }
    phone.watchdog.limit(30ms);
    const auto start = Clock::now();
    EXPECT_FALSE(time.waitUntil([] { return false; }, 1h));
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_TRUE(phone.watchdog.expired());
    EXPECT_EQ(phone.timeOuts, (std::vector<std::string>{""}));
    if (withPump) {
      EXPECT_GE(pump.waits, 1);
    }
    // `advance` ends there too, at once now.
    time.advance(1h);
    EXPECT_EQ(phone.timeOuts.size(), 1u);
  }
}

TEST(WallClockTime, AWaitEndsAtItsOwnLimitAndAdvanceTakesItsTime) {
  Phone phone;
  WallClockTime time(phone.loop, phone.watchdog, nullptr);
  phone.watchdog.limit(1h);
  phone.at(10ms, "within");
  phone.at(1h, "far");
  EXPECT_FALSE(time.waitUntil([] { return false; }, 20ms));
  EXPECT_GE(phone.loop.elapsed(), 20ms);
  EXPECT_EQ(phone.names(), (std::vector<std::string>{"within"}));
  const auto before = phone.loop.elapsed();
  time.advance(20ms);
  EXPECT_GE(phone.loop.elapsed() - before, 20ms);
  EXPECT_FALSE(phone.watchdog.expired());
}

TEST(WallClockTime, APostFromAnotherThreadEndsTheSleep) {
  Phone phone;
  WallClockTime time(phone.loop, phone.watchdog, nullptr);
  std::atomic<bool> done{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(5ms);
    phone.loop.post([&] { done = true; });
  });
  EXPECT_TRUE(time.waitUntil([&] { return done.load(); }, 10s));
  poster.join();
}

TEST(WallClockTime, TheClockFollowsBetweenWaitsOnlyOnceItIsThePhonesTime) {
  Phone phone;
  WallClockTime time(phone.loop, phone.watchdog, nullptr);
  // Not the phone's time: what passes outside a wait does not count.
  std::this_thread::sleep_for(20ms);
  time.runUntilIdle();
  EXPECT_LT(phone.loop.elapsed(), 20ms);
  time.follow();
  EXPECT_TRUE(time.followsWallClock());
  std::this_thread::sleep_for(20ms);
  time.runUntilIdle();
  EXPECT_GE(phone.loop.elapsed(), 20ms);
}

TEST(KernelTime, TheWallClockLimitEndsAWaitWithItsFailureLine) {
  Kernel kernel(KernelOptions{});
  EXPECT_FALSE(kernel.followsWallClock());
  kernel.followWallClock();
  EXPECT_TRUE(kernel.followsWallClock());
  kernel.setActivity("wait 1h (line 3)");
  kernel.limitWallClock(20ms);
  EXPECT_FALSE(kernel.time().waitUntil([] { return false; }, 1h));
  EXPECT_TRUE(kernel.outOfTime());
  const auto text = kernel.trace().text();
  EXPECT_NE(text.find("time ran out  limit=0.020s  running=\"wait 1h (line 3)\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace velto::sim
