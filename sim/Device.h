// The simulated phone: owns the run loop, the trace and every simulated service, supplies the
// platform to the app process, and launches and ends that process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hooks.h"
#include "platform/system.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"

namespace velto::sim {

class CallScreen;
namespace contract {
class Checker;
}
class Device;
class PushService;
class WebEngine;
class Interface;
class SimAudioSession;
class SimBundle;

enum class AppState { notRunning, background, foreground, terminated };

std::string_view toString(AppState state);

struct DeviceOptions {
  TimePoint start = TimePoint(kDefaultStart);
  std::uint64_t seed = 1;
  platform::Rect screenBounds{0, 0, 390, 844};
  // The running bundle's identifier, the app's own from its profile (absent: the bundle has none).
  std::optional<std::string> bundleIdentifier;
  // Makes the app's delegate when its process starts.
  std::function<std::shared_ptr<platform::ApplicationDelegate>()> makeAppDelegate;
  // Makes the phone's web engine; absent: the process's default (the simulated one unless
  // `ScopedWebEngineFactory` says otherwise).
  std::function<std::unique_ptr<WebEngine>(Device&)> makeWebEngine;
};

// Makes `factory` the web engine of every device made while it lives that names none itself.
class ScopedWebEngineFactory {
 public:
  explicit ScopedWebEngineFactory(std::function<std::unique_ptr<WebEngine>(Device&)> factory);
  ~ScopedWebEngineFactory();
  ScopedWebEngineFactory(const ScopedWebEngineFactory&) = delete;
  ScopedWebEngineFactory& operator=(const ScopedWebEngineFactory&) = delete;

 private:
  std::function<std::unique_ptr<WebEngine>(Device&)> previous_;
};

// Lets time pass for an engine that runs on the wall clock: the device hands its waits to it.
class TimeDriver {
 public:
  virtual ~TimeDriver() = default;
  virtual void advance(Duration duration) = 0;
  virtual void runUntilIdle() = 0;
};

// Output that holds a run's lines back to write them together (the command line's timeline to a
// pipe or a file). The phone lets them out before it waits on the wall clock and, while it stays
// busy, now and then, so that what ran shows while nothing runs and a hang holds none back long.
class HeldOutput {
 public:
  virtual ~HeldOutput() = default;
  // Everything held goes out.
  virtual void flush() = 0;
  // What has been held a while goes out.
  virtual void flushIfHeldLong() = 0;
};

// The process's platform from construction to destruction: its run loop is the current one and
// it is the installed `System`, each put back to what was current before when it goes.
class Device final : public platform::System, public platform::PlatformHooks {
 public:
  explicit Device(DeviceOptions options);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  RunLoop& loop() { return loop_; }
  Trace& trace() { return trace_; }
  const Trace& trace() const { return trace_; }
  const DeviceOptions& options() const { return options_; }

  // Adds a trace line stamped with the current virtual time.
  void log(std::string_view area, Direction direction, std::string event,
           std::vector<TraceField> fields = {});
  // From now on the trace shows `hex` (a token the phone issued) only in its short form.
  void hideToken(std::string hex);
  // Records a broken platform rule; the run fails.
  void violation(std::string_view area, std::string what, std::vector<TraceField> fields = {});
  // Work of a system thread running beside the main loop. The main thread waits until none is
  // left before it adds a trace line and before its next task, so that what such work traces and
  // queues keeps one order from run to run. Safe from any thread.
  void systemWorkBegins();
  void systemWorkEnds();
  void awaitSystemWork();
  // Run-loop tasks run so far.
  std::uint64_t tasksRun() const { return tasksRun_; }

  // The run's limit on the wall clock, counted from now (none: no limit). Once it has passed,
  // time runs out at the next look: the run loop looks every few hundred tasks, and a page's
  // code is stopped where it is.
  void limitWallClock(std::optional<std::chrono::steady_clock::duration> limit);
  std::optional<std::chrono::steady_clock::time_point> wallClockDeadline() const {
    return deadline_;
  }
  // What the run is doing (the scenario's line), named when time runs out.
  void setActivity(std::string what) { activity_ = std::move(what); }
  // True once time has run out; the first look past the deadline makes it run out.
  bool checkWallClock();
  // Time ran out while `running` (a page's code; what the run is doing when empty): a failure line
  // names it, and no task runs any more.
  void timeRanOut(const std::string& running = {});
  bool outOfTime() const { return outOfTime_; }

  // The run's held output, if it has one (not owned; none: nothing is held). Main thread only, as
  // the two below.
  void setHeldOutput(HeldOutput* output) { heldOutput_ = output; }
  // The phone is about to wait on the wall clock: what the output holds goes out.
  void beforeWallClockWait() {
    if (heldOutput_ != nullptr) {
      heldOutput_->flush();
    }
  }
  // The phone has been busy a while (a long stretch of tasks, a page's code still running).
  void stillBusy() {
    if (heldOutput_ != nullptr) {
      heldOutput_->flushIfHeldLong();
    }
  }

  // Records a violation unless called on the main thread.
  bool requireMainThread(std::string_view area, std::string_view operation);

  // One random stream per simulated service, all derived from the seed.
  std::mt19937_64& random(std::string_view stream);

  // The app process.
  AppState appState() const { return appState_; }
  bool appRunning() const {
    return appState_ == AppState::background || appState_ == AppState::foreground;
  }
  // The user opens the app: launched in the foreground if not running, else brought forward.
  void openApp();
  // The system starts the app in the background (for a push); nothing happens if it runs.
  void launchInBackground();
  // The system ends the app process: its objects are dropped and its callbacks stop.
  void terminateApp(std::string_view why);

  // The flag of the app process: the one running now or, when none runs, the next one to launch
  // (what a test does as the app before that belongs to it). It goes down as that process starts
  // to end, before its objects are dropped (so what they drop breaks no rule), and stays down;
  // each process has a flag of its own. Safe from any thread.
  std::shared_ptr<SafetyFlag> appProcess() const;
  bool appProcessAlive() const { return appProcess()->alive(); }
  // `task`, which does nothing once the process it was made in has ended. Wrap every callback
  // into the app with it.
  template <class Task>
  auto whileAppLives(Task task) const {
    return safeTask(appProcess(), std::move(task));
  }

  CallScreen& callScreen() { return *callScreen_; }
  PushService& pushService() { return *pushService_; }
  WebEngine& webEngine() { return *webEngine_; }
  const WebEngine& webEngine() const { return *webEngine_; }
  Interface& interface() { return *interface_; }
  SimAudioSession& audio() { return *audio_; }
  SimBundle& bundle() { return *bundle_; }
  // The bridge contract's checker, which explains in the timeline what the app drops.
  contract::Checker& contract() { return *contract_; }

  // Lets time pass, running what falls due.
  void advance(Duration duration) {
    timeDriver_ != nullptr ? timeDriver_->advance(duration) : loop_.advanceBy(duration);
  }
  void runUntilIdle() {
    timeDriver_ != nullptr ? timeDriver_->runUntilIdle() : loop_.runUntilIdle();
  }
  // Set by an engine on the wall clock for as long as it lives; none: virtual time jumps.
  void setTimeDriver(TimeDriver* driver) { timeDriver_ = driver; }
  bool followsWallClock() const { return timeDriver_ != nullptr; }

  // platform::System
  platform::Date now() override;
  std::shared_ptr<platform::DispatchQueue> mainQueue() override;
  bool isMainThread() override { return loop_.isMainThread(); }
  std::shared_ptr<platform::Timer> scheduledTimer(double interval, bool repeats,
                                                  std::function<void()> block) override;
  const platform::Bundle& mainBundle() override;
  platform::UUID makeUUID() override;
  void atProcessExit(std::function<void()> hook) override;
  const platform::Screen& mainScreen() override;
  platform::Application& sharedApplication() override;
  std::shared_ptr<platform::Window> makeWindow(platform::Rect frame) override;
  std::shared_ptr<platform::View> makeView(platform::Rect frame) override;
  std::shared_ptr<platform::CallProvider> makeCallProvider(
      const platform::ProviderConfiguration& configuration) override;
  platform::AudioSession& audioSession() override;
  std::shared_ptr<platform::WebViewConfiguration> makeWebViewConfiguration() override;
  std::shared_ptr<platform::WebView> makeWebView(
      platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config) override;
  std::shared_ptr<platform::PushRegistry> makePushRegistry(
      std::shared_ptr<platform::DispatchQueue> queue) override;

  // platform::PlatformHooks
  void present(platform::ViewController& presenter,
               std::shared_ptr<platform::ViewController> controller, bool animated,
               std::function<void()> completion) override;
  void viewControllerDidSetView(platform::ViewController& controller) override;

 private:
  void launch(AppState state);
  void endProcess();

  DeviceOptions options_;
  RunLoop loop_;
  ScopedCurrentRunLoop currentLoop_{loop_};
  platform::ScopedSystem installation_{*this, *this};
  // Lines come from the main thread and from system threads.
  std::mutex traceMutex_;
  Trace trace_;
  std::mutex systemWorkMutex_;
  std::condition_variable systemWorkDone_;
  std::atomic<int> systemWork_{0};
  std::uint64_t tasksRun_ = 0;
  std::chrono::steady_clock::duration limit_{};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string activity_;
  bool outOfTime_ = false;
  std::map<std::string, std::mt19937_64, std::less<>> streams_;
  AppState appState_ = AppState::notRunning;
  // Replaced on the main thread as a process ends, read from any thread.
  mutable std::mutex processMutex_;
  std::shared_ptr<SafetyFlag> appProcess_ = SafetyFlag::create();
  std::shared_ptr<platform::ApplicationDelegate> appDelegate_;
  std::vector<std::function<void()>> exitHooks_;
  std::shared_ptr<platform::DispatchQueue> mainQueue_;

  std::unique_ptr<SimBundle> bundle_;
  std::unique_ptr<SimAudioSession> audio_;
  std::unique_ptr<Interface> interface_;
  std::unique_ptr<CallScreen> callScreen_;
  std::unique_ptr<PushService> pushService_;
  std::unique_ptr<WebEngine> webEngine_;
  std::unique_ptr<contract::Checker> contract_;
  TimeDriver* timeDriver_ = nullptr;
  HeldOutput* heldOutput_ = nullptr;
};

}  // namespace velto::sim
