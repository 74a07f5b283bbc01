// The simulated phone's entry: reads the command line, then plays the scenarios (or takes
// commands at a prompt) with the app on a freshly booted phone.
#include <unistd.h>

#include <iostream>

#include "platform/ui.h"
#include "sim/cli/Batch.h"
#include "sim/cli/Options.h"
#include "sim/scenario/Interactive.h"

namespace velto::platform {

int applicationMain(int argc, char** argv, const AppProfile& profile,
                    std::function<std::shared_ptr<ApplicationDelegate>()> makeDelegate) {
  int status = 0;
  auto options = sim::cli::readOptions(argc, argv, profile, &status);
  if (!options) {
    return status;
  }
  options->run.makeAppDelegate = std::move(makeDelegate);
  if (options->interactive) {
    return sim::scenario::runInteractive(options->run, STDIN_FILENO, std::cout, std::cerr);
  }
  return sim::cli::runBatch(*options);
}

}  // namespace velto::platform
