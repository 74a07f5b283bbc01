// The demo scenario the binary plays when given none; its text comes from demo/demo.scenario
// at build time.
#pragma once

#include <string_view>

namespace velto::sim::scenario {

std::string_view demoScenario();

}  // namespace velto::sim::scenario
