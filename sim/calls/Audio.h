// The audio session on the simulated phone: succeeds unless told to fail.
#pragma once

#include <optional>

#include "platform/calls.h"

namespace velto::sim {

class Kernel;

class SimAudioSession final : public platform::AudioSession {
 public:
  explicit SimAudioSession(Kernel& kernel) : kernel_(kernel) {}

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
  Kernel& kernel_;
  std::optional<platform::Error> failure_;
};

}  // namespace velto::sim
