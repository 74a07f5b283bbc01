#include "sim/calls/Audio.h"

#include "sim/Device.h"

namespace velto::sim {

std::string_view toString(platform::AudioSessionCategory category) {
  using C = platform::AudioSessionCategory;
  switch (category) {
    case C::ambient:
      return "ambient";
    case C::soloAmbient:
      return "soloAmbient";
    case C::playback:
      return "playback";
    case C::record:
      return "record";
    case C::playAndRecord:
      return "playAndRecord";
  }
  return "?";
}

std::string_view toString(platform::AudioSessionMode mode) {
  using M = platform::AudioSessionMode;
  switch (mode) {
    case M::defaultMode:
      return "default";
    case M::voiceChat:
      return "voiceChat";
    case M::videoChat:
      return "videoChat";
  }
  return "?";
}

platform::Error SimAudioSession::busyError() {
  return platform::Error{"NSOSStatusErrorDomain", 560557684,
                         "another app holds audio with a higher priority"};
}

std::optional<platform::Error> SimAudioSession::setCategory(
    platform::AudioSessionCategory category, platform::AudioSessionMode mode,
    platform::AudioSessionCategoryOptions options) {
  std::vector<TraceField> fields{{"category", std::string(toString(category))},
                                 {"mode", std::string(toString(mode))},
                                 {"options", std::to_string(options)}};
  if (failure_) {
    fields.push_back({"result", "failed: " + failure_->localizedDescription});
  } else {
    fields.push_back({"result", "ok"});
  }
  device_.log("audio", Direction::toPlatform, "setCategory", std::move(fields));
  return failure_;
}

}  // namespace velto::sim
