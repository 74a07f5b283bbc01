// The demo web application (demo/) served on a simulated phone, at the app's own hosts.
#pragma once

#include "platform/ui.h"

namespace velto::sim {

class WebEngine;

// Serves every demo page at its address on the hosts of `app`.
void serveDemoPages(WebEngine& engine, const platform::AppProfile& app);

}  // namespace velto::sim
