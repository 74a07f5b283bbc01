// Time on the simulated phone that follows the wall clock (`--realtime`): for runs that meet the
// real world, such as a provider's pushes through the push endpoint. A wait takes its real time,
// and work posted from other threads runs as it comes.
#pragma once

#include <chrono>

#include "sim/Device.h"

namespace velto::sim {

class WallClockTime final : public TimeDriver {
 public:
  // The phone's time follows the wall clock from now on, for as long as this lives.
  explicit WallClockTime(Device& device);
  ~WallClockTime() override;
  WallClockTime(const WallClockTime&) = delete;
  WallClockTime& operator=(const WallClockTime&) = delete;

  void advance(Duration duration) override;
  void runUntilIdle() override;

 private:
  // Moves the phone's clock to the wall clock's and runs what is due; false once time ran out.
  bool catchUp();

  // Tasks run between two looks at the wall clock.
  static constexpr std::size_t kBatch = 1024;

  Device& device_;
  std::chrono::steady_clock::time_point started_;
  TimePoint virtualStart_;
};

// Waits up to `slice` on the wall clock for work from outside the phone (another thread's post),
// then lets the time that passed pass on the phone. For waits that need the real world even when
// the phone's time jumps.
void waitForOutsideWork(Device& device, std::chrono::milliseconds slice);

}  // namespace velto::sim
