// The simulated phone's entry: reads the command line, then plays the scenarios (or takes
// commands at a prompt) with the app on a freshly booted phone.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/cli/Artifacts.h"
#include "sim/cli/Batch.h"
#include "sim/cli/EngineModule.h"
#include "sim/cli/Options.h"
#include "sim/cli/Signals.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/push/PushEndpoint.h"
#include "sim/scenario/Interactive.h"
#include "sim/web/WebEngine.h"

namespace velto::platform {

namespace {

// The run cannot start: one line saying why, and the JUnit report (when asked for) says it of
// each file. Exit status 2.
int refuse(const sim::cli::Options& options, const std::string& why) {
  std::cerr << "velto-vavo: " << why << "\n";
  sim::cli::reportRefusal(options, why);
  return 2;
}

}  // namespace

int applicationMain(int argc, char** argv, const AppProfile& profile,
                    std::function<std::shared_ptr<ApplicationDelegate>()> makeDelegate) {
  int status = 0;
  auto options = sim::cli::readOptions(argc, argv, profile, &status);
  if (!options) {
    return status;
  }
  options->run.makeAppDelegate = std::move(makeDelegate);
  if (options->files.empty() && !options->interactive &&
      (options->run.pack == nullptr || options->run.pack->demoScenario.empty())) {
    return refuse(*options, "no scenario given, and the app has no demo to play");
  }
  std::optional<sim::ScopedWebEngineFactory> engine;
  if (options->webkit) {
    std::string cannot;
    const auto* real = sim::cli::loadWebKitEngine(&cannot);
    if (real == nullptr) {
      return refuse(*options, "--engine webkit: cannot load the real engine (" + cannot + ")");
    }
    // On the wall clock the page's clock is the real one; otherwise the phone's virtual time
    // drives it.
    const bool wallClock =
        options->run.realtime || options->interactive || options->pushEndpoint.has_value();
    sim::webkit::WebKitSettings settings{options->serves, wallClock && !options->startGiven,
                                         wallClock, options->network};
    settings.show = options->show;
    settings.inspect = options->inspect;
    if (auto why = real->check(settings)) {
      return refuse(*options, "--engine webkit: " + *why);
    }
    // The demo's pages are served to it as to the simulated engine (as HTML pages loading their
    // scripts), unless the run serves sites of its own.
    options->run.demoPages = options->serves.empty();
    // A real page clock: the phone's starts at the same moment, so that dates the page and the
    // app exchange agree.
    options->startsNow = wallClock && !options->startGiven;
    engine.emplace([real, settings](sim::Device& device) {
      auto phone = settings;
      phone.callScreen = &device.callScreen();
      phone.interface = &device.interface();
      return real->make(device, phone);
    });
  }
  std::unique_ptr<sim::PushEndpoint> pushEndpoint;
  if (options->pushEndpoint) {
    std::string error;
    pushEndpoint = options->pushEndpointModule->start(std::move(*options->pushEndpoint), &error);
    if (!pushEndpoint) {
      return refuse(*options, "--push-endpoint: " + error);
    }
    options->run.pushEndpoint = pushEndpoint.get();
  }
  // On the wall clock the phone's clock starts at the real moment, so that dates a backend or a
  // page sends (a push's expiry) mean the same on the phone.
  if ((options->run.realtime || pushEndpoint) && !options->startGiven) {
    options->startsNow = true;
  }
  if (options->startsNow) {
    options->run.start = sim::cli::realNow();
  }
  if (options->interactive) {
    // A failed session leaves what a failed scenario does, named after the session.
    bool artifactsWritten = true;
    if (options->artifacts) {
      options->run.afterRun = [folder = *options->artifacts, &artifactsWritten](
                                  sim::Device& device, const sim::scenario::Result& result) {
        if (result.exitCode != 0) {
          artifactsWritten = sim::cli::writeArtifacts(folder, "the interactive session",
                                                      "interactive", device, result.timeline);
        }
      };
    }
    const int played =
        sim::scenario::runInteractive(options->run, STDIN_FILENO, std::cout, std::cerr);
    return artifactsWritten ? played : 2;
  }
  // The batch holds its timeline's lines when they go to a pipe or a file: a signal that ends
  // the run lets them out first.
  sim::cli::showHeldOutputOnSignals();
  // The files of the batch share their pages' engines, warm after the first run.
  const auto machines = sim::keepPageMachines();
  if (options->watch) {
    return sim::cli::watchBatch(std::move(*options), [] { return true; });
  }
  return sim::cli::runBatch(*options);
}

}  // namespace velto::platform
