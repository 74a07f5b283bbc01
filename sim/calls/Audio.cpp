#include "sim/calls/Audio.h"

#include "sim/Device.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

platform::Error SimAudioSession::busyError() {
  return platform::Error{"NSOSStatusErrorDomain", 560557684,
                         "another app holds audio with a higher priority"};
}

std::optional<platform::Error> SimAudioSession::setCategory(
    platform::AudioSessionCategory category, platform::AudioSessionMode mode,
    platform::AudioSessionCategoryOptions options) {
  std::vector<TraceField> fields{{"category", std::string(text::name(category))},
                                 {"mode", std::string(text::name(mode))},
                                 {"options", std::to_string(options)}};
  if (failure_) {
    fields.push_back({"result", "failed: " + failure_->localizedDescription});
  } else {
    fields.push_back({"result", "ok"});
  }
  device_.log(area::audio, Direction::toPlatform, "setCategory", std::move(fields));
  return failure_;
}

}  // namespace velto::sim
