#include "sim/Device.h"

#include <fmt/format.h>

#include <utility>

#include "sim/calls/Audio.h"
#include "sim/calls/CallScreen.h"
#include "sim/foundation/Bundle.h"
#include "sim/foundation/Timers.h"
#include "sim/jsc/Engine.h"
#include "sim/kernel/AppPack.h"
#include "sim/push/PushService.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"
#include "sim/ui/Interface.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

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

namespace {

KernelOptions kernelOptions(const DeviceOptions& options) {
  return KernelOptions{options.start, options.seed,
                       AppPackage{options.bundleIdentifier.value_or(""), options.makeAppDelegate}};
}

}  // namespace

Device::Device(DeviceOptions options)
    : Kernel(kernelOptions(options)), options_(std::move(options)) {
  bundle_ = std::make_unique<SimBundle>(*this, options_.bundleIdentifier);
  audio_ = std::make_unique<SimAudioSession>(*this);
  interface_ = std::make_unique<Interface>(*this, options_.screenBounds);
  callScreen_ = std::make_unique<CallScreen>(*this);
  pushService_ = std::make_unique<PushService>(*this);
  if (options_.makeContractChecker) {
    contract_ = options_.makeContractChecker(*this);
  }
  if (!options_.makeWebEngine) {
    options_.makeWebEngine = defaultWebEngineFactory();
  }
  webEngine_ = options_.makeWebEngine ? options_.makeWebEngine(*this) : jsc::makeEngine(*this);
  // The web engine is the first to forget an ended process.
  events().processEnded.subscribe(
      [this](const events::ProcessEnded& ended) {
        if (webEngine_ && ended.current) {
          webEngine_->appTerminated();
        }
      },
      events::ProcessEndOrder::webEngine);
  processes().setApplication(&interface_->application());
}

Device::~Device() {
  processes().endAll();
  processes().setApplication(nullptr);
  webEngine_.reset();
  pushService_.reset();
  callScreen_.reset();
  interface_.reset();
}

void Device::openApp() {
  log(area::system, Direction::world, event::system::userOpensApp);
  if (appRunning()) {
    processes().bringToForeground(app());
    return;
  }
  processes().launch(app(), AppState::foreground);
}

void Device::launchInBackground() {
  processes().launch(app(), AppState::background);
}

void Device::terminateApp(std::string_view why) {
  processes().terminate(app(), why);
}

platform::Date Device::now() {
  return loop().now();
}

std::shared_ptr<platform::DispatchQueue> Device::mainQueue() {
  return Kernel::mainQueue();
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

// The hook belongs to the current process, whose end runs it.
void Device::atProcessExit(std::function<void()> hook) {
  app().atExit(std::move(hook));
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
