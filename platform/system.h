// What the running process sees of its platform: the globals a phone app reaches through its
// frameworks (the current date, the main queue, the main bundle, the screen, the application, the
// audio session) and the constructors of the platform's objects.
//
// The rules every platform interface keeps, unless it says otherwise:
// - Threads: call it on the main thread, the thread the process entry ran on. Callbacks into the
//   app arrive on the main thread (or on the queue the app gave for them). The main queue's
//   `async` is the one entry point safe from every thread; the app needs no locks.
// - No re-entry: no platform operation calls back into the app before it returns (a view
//   controller loading its own view is the one exception, see `ViewController::view`). Every
//   callback is a run-loop task of its own.
// - Callbacks stop once the app's process ends, and once the delegate or handler they are for is
//   gone (platform objects hold those weakly). What was owed then is not delivered later.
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

// What the app calls. The platform installs one for the process (see `platform/hooks.h`).
class System {
 public:
  virtual ~System() = default;

  // The platform the process runs on; stopping the process when none is installed. Safe from any
  // thread while one is.
  static System& current();

  // Foundation.
  virtual Date now() = 0;
  // Its `async` is safe from any thread.
  virtual std::shared_ptr<DispatchQueue> mainQueue() = 0;
  // Whether the caller runs on the main thread. Safe from any thread.
  virtual bool isMainThread() = 0;
  // A one-shot or repeating timer on the calling thread's run loop, already scheduled. Only the
  // main thread has a run loop: a timer scheduled on another thread never fires.
  virtual std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                                std::function<void()> block) = 0;
  virtual const Bundle& mainBundle() = 0;
  // A new random (version 4) UUID.
  virtual UUID makeUUID() = 0;
  // Runs `hook` on the main thread when the process ends, as a process's statics are destroyed:
  // the last registered runs first.
  virtual void atProcessExit(std::function<void()> hook) = 0;

  // User interface. Main thread only.
  virtual const Screen& mainScreen() = 0;
  virtual Application& sharedApplication() = 0;
  virtual std::shared_ptr<Window> makeWindow(Rect frame) = 0;
  virtual std::shared_ptr<View> makeView(Rect frame) = 0;

  // Calls and audio. Both take calls from any thread.
  virtual std::shared_ptr<CallProvider> makeCallProvider(
      const ProviderConfiguration& configuration) = 0;
  virtual AudioSession& audioSession() = 0;

  // Web. Main thread only.
  virtual std::shared_ptr<WebViewConfiguration> makeWebViewConfiguration() = 0;
  virtual std::shared_ptr<WebView> makeWebView(Rect frame,
                                               std::shared_ptr<WebViewConfiguration> config) = 0;

  // Push. Main thread only; the registry's callbacks come on `queue` (absent: the main queue).
  virtual std::shared_ptr<PushRegistry> makePushRegistry(std::shared_ptr<DispatchQueue> queue) = 0;
};

}  // namespace velto::platform
