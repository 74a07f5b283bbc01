// The app's facts as the app's entry hands them to the platform, for tests that start the
// simulator's runner or command line themselves.
#pragma once

#include "controller/TalkController.h"
#include "platform/ui.h"

namespace velto::testing {

inline platform::AppProfile appProfile() {
  using controller::TalkController;
  return platform::AppProfile{
      .serviceHost = TalkController::serviceHost(),
      .secondTrustedHost = TalkController::secondTrustedHost(),
      .homePath = TalkController::homePath(),
      .messageChannelName = TalkController::messageChannelName(),
      .bundleIdentifier = TalkController::ownBundleIdentifier(),
  };
}

}  // namespace velto::testing
