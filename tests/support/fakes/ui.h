// Test doubles for `platform/ui.h`, written against the platform only.
//   FakeApp  an application delegate: runs what the test gives it at launch and owns what it keeps
//
//   options.makeAppDelegate = [] { return std::make_shared<FakeApp>(); };  // an app that idles
//   options.makeAppDelegate = [] {
//     return std::make_shared<FakeApp>([](FakeApp& app) { app.keep(makeSomething()); });
//   };
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui.h"

namespace velto::testing {

// The objects it keeps go when the process drops the delegate, as a real app's objects do, so
// what the platform holds of them weakly goes with the process.
class FakeApp final : public platform::ApplicationDelegate {
 public:
  using Launch = std::function<void(FakeApp&)>;

  FakeApp() = default;
  explicit FakeApp(Launch onLaunch) : onLaunch_(std::move(onLaunch)) {}
  ~FakeApp() override {
    if (onGone) {
      onGone();
    }
  }

  bool didFinishLaunchingWithOptions(platform::Application&,
                                     const platform::LaunchOptions&) override {
    if (onLaunch_) {
      onLaunch_(*this);
    }
    return true;
  }

  // The app owns `object` from now on, until its process drops it.
  template <class T>
  std::shared_ptr<T> keep(std::shared_ptr<T> object) {
    kept_.push_back(object);
    return object;
  }

  // Runs as the process drops the delegate, before what it keeps goes.
  std::function<void()> onGone;

 private:
  Launch onLaunch_;
  std::vector<std::shared_ptr<const void>> kept_;
};

}  // namespace velto::testing
