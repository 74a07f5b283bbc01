// The audio session on the simulated phone: succeeds unless told to fail.
#pragma once

#include <optional>

#include "platform/calls.h"

namespace velto::sim {

class Device;

class SimAudioSession final : public platform::AudioSession {
 public:
  explicit SimAudioSession(Device& device) : device_(device) {}

  std::optional<platform::Error> setCategory(
      platform::AudioSessionCategory category, platform::AudioSessionMode mode,
      platform::AudioSessionCategoryOptions options) override;

  // Every set-up fails with `error` until cleared (absent).
  void setFailure(std::optional<platform::Error> error) { failure_ = std::move(error); }
  // The usual refusal: another app holds audio with a higher priority.
  static platform::Error busyError();

  // The outside world's side, traced: every set-up fails as `busyError` says, or works again.
  void failSetUp();
  void restoreSetUp();

 private:
  Device& device_;
  std::optional<platform::Error> failure_;
};

}  // namespace velto::sim
