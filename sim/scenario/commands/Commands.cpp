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

}  // namespace velto::sim::scenario
