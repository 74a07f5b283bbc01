// Differences between two texts, line by line, as golden timelines are compared.
#pragma once

#include <string>
#include <string_view>

namespace velto::sim::scenario {

// The first differences between two texts, line by line, in unified style ("-" expected,
// "+" actual, three lines of context); empty when they are equal.
std::string diffLines(std::string_view expected, std::string_view actual,
                      std::string_view expectedName = "expected",
                      std::string_view actualName = "actual");

}  // namespace velto::sim::scenario
