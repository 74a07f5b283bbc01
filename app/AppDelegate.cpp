#include "app/AppDelegate.h"

#include "controller/TalkController.h"

namespace velto::app {

platform::AppProfile profile() {
  using controller::TalkController;
  return platform::AppProfile{
      .serviceHost = TalkController::serviceHost(),
      .secondTrustedHost = TalkController::secondTrustedHost(),
      .homePath = TalkController::homePath(),
      .messageChannelName = TalkController::messageChannelName(),
      .bundleIdentifier = TalkController::ownBundleIdentifier(),
      .pushEnvironmentKey = TalkController::pushEnvironmentKey(),
  };
}

bool AppDelegate::didFinishLaunchingWithOptions(platform::Application&,
                                                const platform::LaunchOptions&) {
  auto& system = platform::System::current();
  const platform::Rect bounds = system.mainScreen().bounds();
  auto window = system.makeWindow(bounds);
  auto controller = controller::TalkController::shared();
  window->setRootViewController(controller);
  window->setOverrideUserInterfaceStyle(platform::UserInterfaceStyle::dark);
  window->makeKeyAndVisible();
  window_ = window;
  // Last, so that push registration always starts after the window and the controller exist.
  controller->startPush();
  return true;
}

}  // namespace velto::app
