// A run's output as it plays, written to a stream the caller owns: each line at once for a person
// at a terminal, or held and written together for a pipe or a file, where a write a line slows a
// long run. Held lines go out before the phone waits on the wall clock, while it stays busy (every
// tenth of a second), with a failure or a broken rule, when the buffer is full and at the end; and
// from another thread (a signal's) through `flushEvery`, so a run that is stopped has shown every
// line it made.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "sim/Device.h"

namespace velto::sim::scenario {

enum class LiveFlushing {
  eachLine,  // a person watching (a terminal)
  held,      // a pipe or a file
};

class LiveOutput final : public HeldOutput {
 public:
  // Held output goes out once this much is held.
  static constexpr std::size_t kCapacity = 64 * 1024;
  // And once it has been held this long when the phone says it is still busy.
  static constexpr std::chrono::milliseconds kHoldLimit{100};

  LiveOutput(std::ostream& out, LiveFlushing flushing,
             std::chrono::steady_clock::duration holdLimit = kHoldLimit);
  ~LiveOutput() override;  // what is held goes out
  LiveOutput(const LiveOutput&) = delete;
  LiveOutput& operator=(const LiveOutput&) = delete;

  // Whole lines, with their newlines. `urgent` (a failure, a broken rule) sends them, and all that
  // was held before them, at once.
  void write(std::string_view text, bool urgent = false);
  // One line, its newline added.
  void writeLine(std::string_view line, bool urgent = false);

  // HeldOutput
  void flush() override;
  void flushIfHeldLong() override;

  // Sends what every live output of the process holds; safe from any thread. One whose writer
  // does not let go within `patience` (stuck writing to a full pipe) is passed over.
  static void flushEvery(std::chrono::milliseconds patience);

 private:
  // Under the lock: after text was added, and to send what is held.
  void appended(bool urgent);
  void send();

  std::ostream& out_;
  const LiveFlushing flushing_;
  const std::chrono::steady_clock::duration holdLimit_;
  std::mutex mutex_;
  std::string held_;
  std::chrono::steady_clock::time_point heldSince_;
};

}  // namespace velto::sim::scenario
