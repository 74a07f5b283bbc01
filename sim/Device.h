// The simulated phone: the composition root. It stands on the kernel (run loop, trace, process
// table), makes and owns every simulated service, supplies the platform to the app process, and
// launches and ends that process through the kernel's process table.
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
#include "sim/kernel/Kernel.h"

namespace velto::sim {

class CallScreen;
class ContractChecker;
class Device;
class PushService;
class WebEngine;
class Interface;
class SimAudioSession;
class SimBundle;

struct DeviceOptions {
  TimePoint start = TimePoint(kDefaultStart);
  std::uint64_t seed = 1;
  platform::Rect screenBounds{0, 0, 390, 844};
  // The running bundle's identifier, the app's own from its profile (absent: the bundle has none).
  std::optional<std::string> bundleIdentifier;
  // Makes the app's delegate when its process starts.
  std::function<std::shared_ptr<platform::ApplicationDelegate>()> makeAppDelegate;
  // Makes the checker of the app's page bridge (its pack's); absent: the phone has none.
  std::function<std::unique_ptr<ContractChecker>(Kernel&)> makeContractChecker;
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

// The process's platform from construction to destruction: its run loop is the current one and
// it is the installed `System`, each put back to what was current before when it goes.
class Device final : public Kernel, public platform::System, public platform::PlatformHooks {
 public:
  explicit Device(DeviceOptions options);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceOptions& options() const { return options_; }

  // The app process (the process table's current record).
  Process& app() { return processes().current(); }
  const Process& app() const { return processes().current(); }
  AppState appState() const { return app().state(); }
  bool appRunning() const { return app().running(); }
  // The user opens the app: launched in the foreground if not running, else brought forward.
  void openApp();
  // The system starts the app in the background (for a push); nothing happens if it runs.
  void launchInBackground();
  // The system ends the app process: its objects are dropped and its callbacks stop.
  void terminateApp(std::string_view why);

  CallScreen& callScreen() { return *callScreen_; }
  PushService& pushService() { return *pushService_; }
  WebEngine& webEngine() { return *webEngine_; }
  const WebEngine& webEngine() const { return *webEngine_; }
  Interface& interface() { return *interface_; }
  SimAudioSession& audio() { return *audio_; }
  SimBundle& bundle() { return *bundle_; }
  // The bridge contract's checker, which explains in the timeline what the app drops; none when
  // the app's pack brings none.
  ContractChecker* contract() { return contract_.get(); }

  // platform::System
  platform::Date now() override;
  std::shared_ptr<platform::DispatchQueue> mainQueue() override;
  bool isMainThread() override { return loop().isMainThread(); }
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
  DeviceOptions options_;
  platform::ScopedSystem installation_{*this, *this};

  std::unique_ptr<SimBundle> bundle_;
  std::unique_ptr<SimAudioSession> audio_;
  std::unique_ptr<Interface> interface_;
  std::unique_ptr<CallScreen> callScreen_;
  std::unique_ptr<PushService> pushService_;
  std::unique_ptr<WebEngine> webEngine_;
  std::unique_ptr<ContractChecker> contract_;
};

}  // namespace velto::sim
