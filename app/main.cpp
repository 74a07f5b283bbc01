// The process entry: hands control to the platform's main loop with the app's facts and its
// delegate.
#include "app/AppDelegate.h"
#include "controller/TalkController.h"

int main(int argc, char** argv) {
  using velto::controller::TalkController;
  const velto::platform::AppProfile profile{
      .serviceHost = TalkController::serviceHost(),
      .secondTrustedHost = TalkController::secondTrustedHost(),
      .homePath = TalkController::homePath(),
      .messageChannelName = TalkController::messageChannelName(),
      .bundleIdentifier = TalkController::ownBundleIdentifier(),
  };
  return velto::platform::applicationMain(
      argc, argv, profile, [] { return std::make_shared<velto::app::AppDelegate>(); });
}
