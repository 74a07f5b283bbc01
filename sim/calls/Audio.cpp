#include "sim/calls/Audio.h"

#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

void SimAudioSession::failSetUp() {
  const auto error = busyError();
  setFailure(error);
  kernel_.log(area::audio, Direction::world, event::audio::setUpWillFail,
              {{"domain", error.domain}, {"code", TraceValue::number(error.code)}});
}

void SimAudioSession::restoreSetUp() {
  setFailure(std::nullopt);
  kernel_.log(area::audio, Direction::world, event::audio::setUpWorksAgain);
}

platform::Error SimAudioSession::busyError() {
  return platform::Error{"NSOSStatusErrorDomain", 560557684,
                         "another app holds audio with a higher priority"};
}

std::optional<platform::Error> SimAudioSession::setCategory(
    platform::AudioSessionCategory category, platform::AudioSessionMode mode,
    platform::AudioSessionCategoryOptions options) {
  TraceFields fields{{"category", std::string(text::name(category))},
                     {"mode", std::string(text::name(mode))},
                     {"options", TraceValue::number(options)}};
  if (failure_) {
    fields.push_back({"result", "failed: " + failure_->localizedDescription});
  } else {
    fields.push_back({"result", "ok"});
  }
  kernel_.log(area::audio, Direction::toPlatform, event::audio::setCategory, std::move(fields));
  return failure_;
}

}  // namespace velto::sim
