#include "sim/WallClock.h"

#include <algorithm>

namespace velto::sim {

WallClockTime::WallClockTime(Device& device)
    : device_(device),
      started_(std::chrono::steady_clock::now()),
      virtualStart_(device.loop().now()) {
  device_.setTimeDriver(this);
}

WallClockTime::~WallClockTime() {
  device_.setTimeDriver(nullptr);
}

bool WallClockTime::catchUp() {
  if (device_.checkWallClock()) {
    return false;
  }
  auto& loop = device_.loop();
  const auto target = virtualStart_ + std::chrono::duration_cast<Duration>(
                                          std::chrono::steady_clock::now() - started_);
  if (target > loop.now()) {
    loop.setNow(target);
  }
  // In bounded batches, the clock read again between them: a flood of work posted from outside
  // (a provider's requests) must not stop the phone's time.
  loop.runDue(kBatch);
  return !device_.outOfTime();
}

void WallClockTime::advance(Duration duration) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  for (;;) {
    // Read before catching up, so that the last catch-up comes after the deadline and runs what
    // fell due within the wait.
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (!catchUp() || last) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Sleep until the phone's next task, the end of the wait or a post from outside; in short
    // slices, so that the run's time limit is looked at.
    auto until = std::min(deadline, now + std::chrono::milliseconds(100));
    if (auto due = device_.loop().nextDue()) {
      const auto ahead = std::max(Duration::zero(), *due - device_.loop().now());
      until = std::min(
          until, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead));
    }
    device_.beforeWallClockWait();
    device_.loop().waitForDueTask(until);
  }
}

void WallClockTime::runUntilIdle() {
  catchUp();
}

void waitForOutsideWork(Device& device, std::chrono::milliseconds slice) {
  if (device.followsWallClock()) {
    device.advance(slice);
    return;
  }
  device.beforeWallClockWait();
  const auto before = std::chrono::steady_clock::now();
  device.loop().waitForDueTask(before + slice);
  device.advance(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - before));
  device.checkWallClock();
}

}  // namespace velto::sim
