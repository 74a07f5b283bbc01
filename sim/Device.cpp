#include "sim/Device.h"

#include <fmt/format.h>

#include <utility>

#include "sim/calls/Audio.h"
#include "sim/calls/CallScreen.h"
#include "sim/contract/Checker.h"
#include "sim/foundation/Bundle.h"
#include "sim/foundation/Timers.h"
#include "sim/jsc/Engine.h"
#include "sim/push/PushService.h"
#include "sim/trace/TraceText.h"
#include "sim/ui/Interface.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

std::string_view toString(AppState state) {
  switch (state) {
    case AppState::notRunning:
      return "not running";
    case AppState::background:
      return "background";
    case AppState::foreground:
      return "foreground";
    case AppState::terminated:
      return "terminated";
  }
  return "?";
}

namespace {

// Set on the main thread before devices are made, as a command line's engine choice.
std::function<std::unique_ptr<WebEngine>(Device&)>& defaultWebEngine() {
  static std::function<std::unique_ptr<WebEngine>(Device&)> factory;
  return factory;
}

std::function<std::unique_ptr<WebEngine>(Device&)> defaultWebEngineFactory() {
  return defaultWebEngine();
}

}  // namespace

ScopedWebEngineFactory::ScopedWebEngineFactory(
    std::function<std::unique_ptr<WebEngine>(Device&)> factory)
    : previous_(std::exchange(defaultWebEngine(), std::move(factory))) {}

ScopedWebEngineFactory::~ScopedWebEngineFactory() {
  defaultWebEngine() = std::move(previous_);
}

Device::Device(DeviceOptions options)
    : Kernel(KernelOptions{options.start, options.seed}), options_(std::move(options)) {
  mainQueue_ = std::make_shared<SimMainQueue>(*this);
  bundle_ = std::make_unique<SimBundle>(*this, options_.bundleIdentifier);
  audio_ = std::make_unique<SimAudioSession>(*this);
  interface_ = std::make_unique<Interface>(*this);
  callScreen_ = std::make_unique<CallScreen>(*this);
  pushService_ = std::make_unique<PushService>(*this);
  contract_ = std::make_unique<contract::Checker>(*this);
  if (!options_.makeWebEngine) {
    options_.makeWebEngine = defaultWebEngineFactory();
  }
  webEngine_ = options_.makeWebEngine ? options_.makeWebEngine(*this) : jsc::makeEngine(*this);
}

Device::~Device() {
  endProcess();
  webEngine_.reset();
  pushService_.reset();
  callScreen_.reset();
  interface_.reset();
}

void Device::openApp() {
  log(area::system, Direction::world, "user opens the app");
  if (appRunning()) {
    if (appState_ == AppState::background) {
      appState_ = AppState::foreground;
      log(area::system, Direction::world, "app enters the foreground");
      interface_->appDidEnterForeground();
    }
    return;
  }
  launch(AppState::foreground);
}

void Device::launchInBackground() {
  if (appRunning()) {
    return;
  }
  launch(AppState::background);
}

void Device::launch(AppState state) {
  appState_ = state;
  log(area::system, Direction::world,
      state == AppState::foreground ? "launch app" : "launch app in the background");
  if (!options_.makeAppDelegate) {
    violation(area::system, "no app to launch");
    return;
  }
  appDelegate_ = options_.makeAppDelegate();
  log(area::app, Direction::toApp, "didFinishLaunchingWithOptions", {{"options", "none"}});
  const bool result = appDelegate_->didFinishLaunchingWithOptions(interface_->application(),
                                                                  platform::JSONObject{});
  log(area::app, Direction::toPlatform, "didFinishLaunchingWithOptions returned",
      {{"result", result ? "true" : "false"}});
  if (state == AppState::foreground) {
    interface_->appDidEnterForeground();
  }
}

void Device::terminateApp(std::string_view why) {
  if (!appRunning()) {
    return;
  }
  log(area::system, Direction::world, "app terminated", {{"why", std::string(why)}});
  endProcess();
  appState_ = AppState::terminated;
}

void Device::endProcess() {
  appProcess()->setNotAlive();
  // As a process's statics go when it exits: the app's objects die first, then the services
  // forget what belonged to the app.
  auto hooks = std::move(exitHooks_);
  exitHooks_.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    (*it)();
  }
  appDelegate_.reset();
  if (webEngine_) {
    webEngine_->appTerminated();
  }
  if (pushService_) {
    pushService_->appTerminated();
  }
  if (callScreen_) {
    callScreen_->appTerminated();
  }
  if (interface_) {
    interface_->appTerminated();
  }
  if (appRunning()) {
    appState_ = AppState::notRunning;
  }
  startNextProcessFlag();
}

platform::Date Device::now() {
  return loop().now();
}

std::shared_ptr<platform::DispatchQueue> Device::mainQueue() {
  return mainQueue_;
}

std::shared_ptr<platform::Timer> Device::scheduledTimer(double interval, bool repeats,
                                                        std::function<void()> block) {
  return SimTimer::schedule(*this, interval, repeats, std::move(block));
}

const platform::Bundle& Device::mainBundle() {
  return *bundle_;
}

platform::UUID Device::makeUUID() {
  auto& rng = random("uuid");
  platform::UUID::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8; ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return platform::UUID(bytes);
}

void Device::atProcessExit(std::function<void()> hook) {
  exitHooks_.push_back(std::move(hook));
}

const platform::Screen& Device::mainScreen() {
  return interface_->screen();
}

platform::Application& Device::sharedApplication() {
  return interface_->application();
}

std::shared_ptr<platform::Window> Device::makeWindow(platform::Rect frame) {
  return interface_->makeWindow(frame);
}

std::shared_ptr<platform::View> Device::makeView(platform::Rect frame) {
  return interface_->makeView(frame);
}

void Device::present(platform::ViewController& presenter,
                     std::shared_ptr<platform::ViewController> controller, bool animated,
                     std::function<void()> completion) {
  interface_->present(presenter, std::move(controller), animated, std::move(completion));
}

void Device::viewControllerDidSetView(platform::ViewController& controller) {
  interface_->viewControllerDidSetView(controller);
}

std::shared_ptr<platform::CallProvider> Device::makeCallProvider(
    const platform::ProviderConfiguration& configuration) {
  return callScreen_->makeProvider(configuration);
}

platform::AudioSession& Device::audioSession() {
  return *audio_;
}

std::shared_ptr<platform::WebViewConfiguration> Device::makeWebViewConfiguration() {
  return webEngine_->makeConfiguration();
}

std::shared_ptr<platform::WebView> Device::makeWebView(
    platform::Rect frame, std::shared_ptr<platform::WebViewConfiguration> config) {
  return webEngine_->makeWebView(frame, std::move(config));
}

std::shared_ptr<platform::PushRegistry> Device::makePushRegistry(
    std::shared_ptr<platform::DispatchQueue> queue) {
  return pushService_->makeRegistry(std::move(queue));
}

}  // namespace velto::sim
