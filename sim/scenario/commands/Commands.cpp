#include "sim/scenario/commands/Commands.h"

namespace velto::sim::scenario {

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> all = [] {
    std::vector<CommandSpec> out;
    for (auto area : {appCommands, pushCommands, callCommands, webCommands, pageCommands,
                      bundleCommands, expectationCommands, useCommands}) {
      auto entries = area();
      out.insert(out.end(), entries.begin(), entries.end());
    }
    return out;
  }();
  return all;
}

const std::vector<ReferenceSection>& referenceSections() {
  static const std::vector<ReferenceSection> sections{
      {"declarations", "declaration", "what it does"},
      {"app"},
      {"time"},
      {"push"},
      {"calls"},
      {"audio"},
      {"network"},
      {"taps"},
      {"page"},
      {"notes"},
      {"bundle"},
      {"expectations", "command", "holds when"},
  };
  return sections;
}

}  // namespace velto::sim::scenario
