// The app on a simulated phone, for tests: launch it, drive the outside world, read the trace
// (`trace()` gives a TraceQuery; `count`, `find`, `inOrder` read the timeline's own lines).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "controller/TalkController.h"
#include "sim/Device.h"
#include "sim/calls/Audio.h"
#include "sim/calls/CallScreen.h"
#include "sim/foundation/Bundle.h"
#include "sim/push/PushService.h"
#include "sim/ui/Interface.h"
#include "sim/web/WebEngine.h"
#include "support/TraceQuery.h"

namespace velto::controller {

// Reads the controller's fields and reaches its private operations.
class TalkControllerTestAccess {
 public:
  explicit TalkControllerTestAccess(std::shared_ptr<TalkController> controller)
      : c_(std::move(controller)) {}

  const auto& registry() const { return c_->registry; }
  const auto& pushToken() const { return c_->pushToken; }
  bool pendingColdAnswer() const { return c_->pendingColdAnswer; }
  bool authenticated() const { return c_->authenticated; }
  const auto& web() const { return c_->web; }
  const auto& provider() const { return c_->provider; }
  const auto& callID() const { return c_->callID; }
  const auto& deadline() const { return c_->deadline; }
  const auto& pendingAnswer() const { return c_->pendingAnswer; }
  const auto& trusted() const { return c_->trusted; }
  const auto& home() const { return c_->home; }

  void finish(platform::CallEndedReason reason) { c_->finish(reason); }
  void command(const std::string& op, const platform::UUID& id, std::function<void(bool)> done) {
    c_->command(op, id, std::move(done));
  }

 private:
  std::shared_ptr<TalkController> c_;
};

}  // namespace velto::controller

namespace velto::testing {

using namespace std::chrono_literals;
namespace p = velto::platform;

inline const std::string kServiceHost = VELTO_SERVICE_HOST;
inline const std::string kSecondHost = VELTO_SECOND_TRUSTED_HOST;
inline const std::string kHome = "https://" + kServiceHost + "/app";

// Call identifiers the tests use; the upper-case one names the same call as kCall.
inline const std::string kCall = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline const std::string kCallUpper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
inline const std::string kOther = "9b2e8f7a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
inline const std::string kThird = "c0ffee00-1234-4abc-8def-0123456789ab";

inline p::UUID uuid(const std::string& text) {
  return *p::UUID::fromString(text);
}

inline p::FrameInfo serviceFrame(int port = 0) {
  return p::FrameInfo{true, p::SecurityOrigin{"https", kServiceHost, port}};
}

class AppHarness {
 public:
  explicit AppHarness(std::uint64_t seed = 1) : device_(makeOptions(seed)) {}

  sim::Device& device() { return device_; }
  const sim::Device& device() const { return device_; }
  sim::CallScreen& calls() { return device_.callScreen(); }
  sim::PushService& push() { return device_.pushService(); }
  sim::WebEngine& webEngine() { return device_.webEngine(); }
  sim::Interface& ui() { return device_.interface(); }

  std::shared_ptr<controller::TalkController> controller() {
    return controller::TalkController::shared();
  }
  controller::TalkControllerTestAccess state() {
    return controller::TalkControllerTestAccess(controller());
  }

  // The user opens the app; the home page loads and time settles.
  void open(sim::Duration settle = 1s) {
    device_.openApp();
    device_.advance(settle);
  }
  void wait(sim::Duration duration) { device_.advance(duration); }

  // A message from the service's page, main frame.
  void post(const std::string& json, p::FrameInfo frame = serviceFrame()) {
    webEngine().postMessage("veltoTalk", p::JSONValue(json), frame);
    device_.runUntilIdle();
  }
  void signIn() { post(R"({"type":"register"})"); }

  // A VoIP push from the service with this JSON payload.
  void deliverPush(const std::string& json) {
    push().deliverVoIPPush(boost::json::parse(json).as_object());
    device_.runUntilIdle();
  }

  // Scripts the app ran whose body names `function`.
  std::vector<sim::ScriptCall> scripts(const std::string& function) const {
    std::vector<sim::ScriptCall> out;
    for (const auto& call : device_.webEngine().scriptCalls()) {
      if (call.body.find(function) != std::string::npos) {
        out.push_back(call);
      }
    }
    return out;
  }

  // Milliseconds since 1970 of `ahead` from now, as the page and pushes carry expiries.
  double msFromNow(sim::Duration ahead) {
    return p::timeIntervalSince1970(device_.loop().now() + ahead) * 1000.0;
  }

  // The trace, to query; the helpers below read it in the timeline's own lines, from `from` on.
  TraceQuery trace(std::size_t from = 0) const { return TraceQuery(device_.trace()).since(from); }
  std::vector<std::string> lines(std::size_t from = 0) const { return trace(from).lines(); }
  std::size_t mark() const { return trace().mark(); }
  std::size_t violations() const { return device_.trace().violations(); }

  // How many lines from `from` on contain every one of `parts`.
  std::size_t count(const std::vector<std::string>& parts, std::size_t from = 0) const {
    return trace(from).count(parts);
  }
  // Index (in `lines(from)`) of the first line containing all `parts`, if any.
  std::optional<std::size_t> find(const std::vector<std::string>& parts,
                                  std::size_t from = 0) const {
    return trace(from).find(parts);
  }
  // Each step's line comes after the previous step's line.
  ::testing::AssertionResult inOrder(const std::vector<std::vector<std::string>>& steps,
                                     std::size_t from = 0) const {
    return trace(from).inOrder(steps);
  }

  std::string text() const { return device_.trace().text(); }

 private:
  static sim::DeviceOptions makeOptions(std::uint64_t seed) {
    sim::DeviceOptions options;
    options.seed = seed;
    options.bundleIdentifier = controller::TalkController::ownBundleIdentifier();
    options.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
    return options;
  }

  sim::Device device_;
};

}  // namespace velto::testing
