// Page messages delivered to the app, of every type and body, from every kind of sender, with
// call, push and web events in between: the explorer's generator driven by the input's bytes,
// and its invariants checked after every step. A broken one prints the scenario.
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "explore/Generator.h"
#include "explore/Source.h"
#include "fuzz/FuzzApp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto options = [] {
    auto made = velto::fuzz::exploreOptions();
    // JavaScript pages under the sanitizers cost tens of milliseconds a run; the explorer plays
    // them, the fuzzer the messages.
    made.demoPages = false;
    return made;
  }();
  velto::explore::ByteSource source(data, size);
  velto::explore::Generator generator(
      source, velto::explore::GeneratorSettings{options.app, options.pagesFolder, true});
  std::vector<std::string> lines{"open app", "wait 1s"};
  // Short runs keep executions fast; the generator's choices, not the length, find the faults.
  while (source.more() && lines.size() < 40) {
    for (auto& line : generator.next()) {
      lines.push_back(std::move(line));
    }
  }
  lines.push_back(velto::explore::kSettleLine);
  if (const auto failure = velto::explore::play(options, 1, lines)) {
    std::cerr << velto::explore::scenarioText(*failure, 0);
    velto::fuzz::broken(failure->finding.invariant);
  }
  return 0;
}
