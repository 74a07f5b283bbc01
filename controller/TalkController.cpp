#include "controller/TalkController.h"

#include <condition_variable>
#include <mutex>

#ifndef VELTO_SERVICE_HOST
#error "VELTO_SERVICE_HOST must be set by the build"
#endif

namespace velto::controller {

namespace {

std::string homeText() {
  return "https://" + TalkController::serviceHost() + TalkController::homePath();
}

}  // namespace

const std::string& TalkController::serviceHost() {
  static const std::string host = VELTO_SERVICE_HOST;
  return host;
}

const std::string& TalkController::secondTrustedHost() {
  static const std::string host = VELTO_SECOND_TRUSTED_HOST;
  return host;
}

const std::string& TalkController::ownBundleIdentifier() {
  static const std::string identifier = VELTO_BUNDLE_ID;
  return identifier;
}

const std::string& TalkController::homePath() {
  static const std::string path = "/app";
  return path;
}

const std::string& TalkController::messageChannelName() {
  static const std::string name = "veltoTalk";
  return name;
}

const std::string& TalkController::pushEnvironmentKey() {
  static const std::string key = "VeltoAPNsEnvironment";
  return key;
}

std::shared_ptr<TalkController> TalkController::shared() {
  // A process-wide static in effect: the platform drops it when the process ends. Made once even
  // when two threads ask for it first at the same time: the others wait until it is made. The
  // lock is not held while it is made, as making it calls the platform.
  static std::mutex guard;
  static std::condition_variable made;
  static bool making = false;
  static std::shared_ptr<TalkController> instance;
  std::unique_lock lock(guard);
  made.wait(lock, [] { return !making; });
  if (instance) {
    return instance;
  }
  making = true;
  lock.unlock();
  struct Done {
    ~Done() {
      {
        std::lock_guard done(guard);
        making = false;
      }
      made.notify_all();
    }
  } done;
  auto controller = std::shared_ptr<TalkController>(new TalkController());
  // The delegate is held weakly, so it can only be set once the controller is owned; this is
  // still the last step of construction, as nothing runs in between.
  controller->provider->setDelegate(controller, p::System::current().mainQueue());
  p::System::current().atProcessExit([] {
    std::shared_ptr<TalkController> ending;
    {
      std::lock_guard held(guard);
      ending = std::move(instance);
    }
  });
  std::lock_guard held(guard);
  instance = controller;
  return controller;
}

TalkController::TalkController()
    : trusted{serviceHost(), secondTrustedHost()},
      // The home address is a constant that always parses.
      home(*p::URL::fromString(homeText())) {
  p::ProviderConfiguration configuration;
  configuration.setMaximumCallsPerCallGroup(1);
  configuration.setMaximumCallGroups(1);
  configuration.setSupportedHandleTypes({p::HandleType::generic});
  configuration.setSupportsVideo(true);
  configuration.setIncludesCallsInRecents(false);
  provider = p::System::current().makeCallProvider(configuration);
}

TalkController::~TalkController() = default;

std::weak_ptr<TalkController> TalkController::weakSelf() {
  return std::static_pointer_cast<TalkController>(shared_from_this());
}

}  // namespace velto::controller
