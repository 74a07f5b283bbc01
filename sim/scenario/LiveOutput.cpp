#include "sim/scenario/LiveOutput.h"

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace velto::sim::scenario {

namespace {

// Every live output of the process, for `flushEvery`. Its lock is taken before an output's.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<LiveOutput*>& registry() {
  static std::vector<LiveOutput*> outputs;
  return outputs;
}

}  // namespace

LiveOutput::LiveOutput(std::ostream& out, LiveFlushing flushing,
                       std::chrono::steady_clock::duration holdLimit)
    : out_(out), flushing_(flushing), holdLimit_(holdLimit) {
  if (flushing_ == LiveFlushing::held) {
    held_.reserve(kCapacity);
  }
  std::lock_guard lock(registryMutex());
  registry().push_back(this);
}

LiveOutput::~LiveOutput() {
  // Sent first, so that a signal meanwhile still finds it.
  flush();
  std::lock_guard lock(registryMutex());
  auto& outputs = registry();
  outputs.erase(std::remove(outputs.begin(), outputs.end(), this), outputs.end());
}

void LiveOutput::write(std::string_view text, bool urgent) {
  if (text.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  held_.append(text);
  appended(urgent);
}

void LiveOutput::writeLine(std::string_view line, bool urgent) {
  std::lock_guard lock(mutex_);
  held_.append(line);
  held_ += '\n';
  appended(urgent);
}

void LiveOutput::appended(bool urgent) {
  if (urgent || flushing_ == LiveFlushing::eachLine || held_.size() >= kCapacity) {
    send();
    return;
  }
  // The first line held since the last send: one look at the clock per send, not per line.
  if (heldSince_ == std::chrono::steady_clock::time_point{}) {
    heldSince_ = std::chrono::steady_clock::now();
  }
}

void LiveOutput::send() {
  heldSince_ = {};
  if (held_.empty()) {
    return;
  }
  out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
  out_.flush();
  held_.clear();
}

void LiveOutput::flush() {
  std::lock_guard lock(mutex_);
  send();
}

void LiveOutput::flushIfHeldLong() {
  std::lock_guard lock(mutex_);
  if (!held_.empty() && std::chrono::steady_clock::now() - heldSince_ >= holdLimit_) {
    send();
  }
}

void LiveOutput::flushEvery(std::chrono::milliseconds patience) {
  std::lock_guard lock(registryMutex());
  for (auto* output : registry()) {
    // Polled rather than a timed lock, which the thread sanitizer cannot follow: this runs once,
    // as the process ends.
    const auto until = std::chrono::steady_clock::now() + patience;
    std::unique_lock writer(output->mutex_, std::defer_lock);
    while (!writer.try_lock() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (writer.owns_lock()) {
      output->send();
    }
  }
}

}  // namespace velto::sim::scenario
