// The demo scenario the binary plays when given none; its text comes from sim/pages/demo.scenario
// at build time.
#pragma once

#include <string_view>

namespace velto::sim::scenario {

std::string_view demoScenario();

}  // namespace velto::sim::scenario
