// The application delegate: builds the one window around the one controller at launch.
#pragma once

#include <memory>

#include "platform/system.h"
#include "platform/ui.h"

namespace velto::app {

// The app's facts as its entry hands them to the platform: the hosts, the home path, the message
// channel's name and the bundle identifier.
platform::AppProfile profile();

class AppDelegate final : public platform::ApplicationDelegate {
 public:
  bool didFinishLaunchingWithOptions(platform::Application& application,
                                     const platform::LaunchOptions& options) override;

  const std::shared_ptr<platform::Window>& window() const { return window_; }

 private:
  std::shared_ptr<platform::Window> window_;
};

}  // namespace velto::app
