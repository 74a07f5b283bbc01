// What the running process sees of its platform: the globals a phone app reaches through its
// frameworks (the current date, the main queue, the main bundle, the screen, the application, the
// audio session) and the constructors of the platform's objects.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "platform/calls.h"
#include "platform/foundation.h"
#include "platform/push.h"
#include "platform/ui.h"
#include "platform/web.h"

namespace velto::platform {

class System {
 public:
  virtual ~System() = default;

  // The platform the process runs on. Only valid while one is installed.
  static System& current();
  // Installs the platform for this process; absent removes it. Done by the platform itself.
  static void install(System* system);

  // Foundation.
  virtual Date now() = 0;
  virtual std::shared_ptr<DispatchQueue> mainQueue() = 0;
  // Whether the caller runs on the main thread. Safe to call from any thread.
  virtual bool isMainThread() = 0;
  // A one-shot or repeating timer on the calling thread's run loop, already scheduled.
  virtual std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                                std::function<void()> block) = 0;
  virtual const Bundle& mainBundle() = 0;
  // A new random (version 4) UUID.
  virtual UUID makeUUID() = 0;
  // Runs `hook` when the process ends, as a process's statics are destroyed.
  virtual void atProcessExit(std::function<void()> hook) = 0;

  // User interface.
  virtual const Screen& mainScreen() = 0;
  virtual Application& sharedApplication() = 0;
  virtual std::shared_ptr<Window> makeWindow(Rect frame) = 0;
  virtual std::shared_ptr<View> makeView(Rect frame) = 0;
  virtual void present(ViewController& presenter, std::shared_ptr<ViewController> controller,
                       bool animated, std::function<void()> completion) = 0;
  // A view controller's view was made or replaced (absent when dropped).
  virtual void viewControllerDidSetView(ViewController& controller) = 0;

  // Calls and audio.
  virtual std::shared_ptr<CallProvider> makeCallProvider(
      const ProviderConfiguration& configuration) = 0;
  virtual AudioSession& audioSession() = 0;

  // Web.
  virtual std::shared_ptr<WebViewConfiguration> makeWebViewConfiguration() = 0;
  virtual std::shared_ptr<WebView> makeWebView(Rect frame,
                                               std::shared_ptr<WebViewConfiguration> config) = 0;

  // Push.
  virtual std::shared_ptr<PushRegistry> makePushRegistry(std::shared_ptr<DispatchQueue> queue) = 0;
};

}  // namespace velto::platform
