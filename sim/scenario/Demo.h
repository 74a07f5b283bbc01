// The demo web application of the app's pack (sim/kernel/AppPack.h) served on a simulated phone.
#pragma once

#include <vector>

#include "sim/kernel/AppPack.h"

namespace velto::sim {

class WebEngine;

// Serves every page of the pack at its address.
void serveDemoPages(WebEngine& engine, std::vector<PackPage> pages);

}  // namespace velto::sim
