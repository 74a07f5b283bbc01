// What the scenario tests share: run options with the app, an app that breaks the push rule,
// parsing one line, and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "pack/VeltoVavoPack.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "support/AppProfile.h"
#include "support/fakes/push.h"
#include "support/fakes/ui.h"

namespace velto::testing {

namespace p = velto::platform;

// Runs the app, with its profile and its pack, on every fresh phone.
inline sim::scenario::RunOptions appOptions(std::uint64_t seed = 1) {
  sim::scenario::RunOptions options;
  options.app = appProfile();
  options.seed = seed;
  options.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
  options.pack = &pack::veltoVavoPack();
  return options;
}

// An app that registers for VoIP pushes and then ignores them: it breaks the platform's push rule.
inline std::shared_ptr<p::ApplicationDelegate> appIgnoringPushes() {
  return std::make_shared<FakeApp>(
      [](FakeApp& app) { registerForVoIPPushes(app, std::make_shared<FakePushDelegate>()); });
}

// One line that must parse.
inline sim::scenario::Command parsedLine(const std::string& line) {
  std::string error;
  auto command = sim::scenario::parseLine(line, 1, &error, appProfile());
  EXPECT_EQ(error, "") << line;
  EXPECT_TRUE(command) << line;
  return command.value_or(sim::scenario::Command{});
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("velto-scenario-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_ / "pages");
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velto::testing
