// The command reference in docs/scenarios.md, made from the command tables: each section's table
// of commands and its examples stand between two markers, so that the document's prose stays
// hand-written around them and the entries stay the one place a command is described.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario/commands/Commands.h"

namespace velto::sim::scenario {

// The Markdown of one section, markers included.
std::string referenceText(const ReferenceSection& section);

struct ReferenceUpdate {
  std::string text;                   // the document with every section's text in place
  std::vector<std::string> problems;  // why it could not be made (a marker missing, …)
};

// `document` (named `name` in problems) with the text between each pair of markers made anew.
ReferenceUpdate withReference(std::string_view document, std::string_view name,
                              const std::vector<CommandSpec>& specs = commands(),
                              const std::vector<ReferenceSection>& sections = referenceSections());

}  // namespace velto::sim::scenario
