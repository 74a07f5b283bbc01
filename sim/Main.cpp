// The simulated phone's entry: boots the device, runs the app on it and prints the timeline.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "platform/ui.h"
#include "sim/Device.h"

namespace velto::platform {

int applicationMain(int argc, char** argv,
                    std::function<std::shared_ptr<ApplicationDelegate>()> makeDelegate) {
  CLI::App cli{
      "velto-vavo: the Velto Vavo app running on a simulated phone.\n"
      "Boots the phone, opens the app, and prints a timeline of everything the app did at the\n"
      "platform boundary (→ app to platform, ← platform to app, • the outside world,\n"
      "!! a broken platform rule)."};
  std::uint64_t seed = 1;
  std::string format = "text";
  double seconds = 5;
  cli.add_option("--seed", seed, "Seed for everything random on the phone (default 1)");
  cli.add_option("--format", format, "Output: text (the timeline) or jsonl (one JSON object a line)")
      ->check(CLI::IsMember({"text", "jsonl"}));
  cli.add_option("--for", seconds, "Virtual seconds to run after launch (default 5)")
      ->check(CLI::NonNegativeNumber);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = cli.exit(error);
    return status == 0 ? 0 : 2;
  }

  sim::DeviceOptions options;
  options.seed = seed;
  options.makeAppDelegate = std::move(makeDelegate);
  sim::Device device(std::move(options));
  device.trace().setListener([&format](const sim::TraceEvent& event) {
    std::cout << (format == "jsonl" ? sim::Trace::formatJson(event) : sim::Trace::formatLine(event))
              << '\n';
  });
  if (format == "text") {
    std::cout << fmt::format("seed {}\n", seed);
  }
  device.openApp();
  device.advance(std::chrono::duration_cast<sim::Duration>(std::chrono::duration<double>(seconds)));

  const auto violations = device.trace().violations();
  if (violations > 0) {
    std::cerr << fmt::format("velto-vavo: {} platform rule{} broken (lines marked !!)\n",
                             violations, violations == 1 ? " was" : "s were");
    return 1;
  }
  return 0;
}

}  // namespace velto::platform
