// The scenario parser on any text: it must neither crash nor hang, and a scenario that parses
// parses the same line by line (the language has no state across lines).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/FuzzApp.h"
#include "sim/scenario/Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // `page serve` reads the file it names; device files could block or never end, and reading
  // them is not what is fuzzed here.
  if (text.find("/dev/") != std::string_view::npos ||
      text.find("/proc/") != std::string_view::npos) {
    return -1;
  }
  static const auto profile = velto::fuzz::appProfile();
  const auto parsed = velto::sim::scenario::parse(text, "fuzz.scenario", profile);
  for (const auto& error : parsed.errors) {
    if (error.line < 1 || error.message.empty()) {
      velto::fuzz::broken(fmt::format("an error without a line or a message: {}", error.text()));
    }
  }
  if (!parsed.ok()) {
    return 0;
  }
  std::string again;
  for (const auto& command : parsed.script.commands()) {
    again += command.source + "\n";
  }
  const auto reparsed = velto::sim::scenario::parse(again, "fuzz.scenario", profile);
  if (!reparsed.ok() || reparsed.script.size() != parsed.script.size()) {
    velto::fuzz::broken("the parsed lines, parsed again, give another scenario:\n" + again);
  }
  return 0;
}
