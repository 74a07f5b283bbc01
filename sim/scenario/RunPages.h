// The pages a run serves from boot (--page, `use page`): traced as the phone boots, and each one
// that no load of the run used is a failure that names it, so that a scenario cannot pass
// against another page than the one its developer meant.
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/web/PageSource.h"

namespace velto::sim::scenario {

// Serves each page (a script page, served on every fresh device for the whole run), in order,
// with a `page served` line.
void servePages(Device& device, const std::vector<PageSource>& pages);

// A failure line for each of those pages that no load used, saying what the main frame loaded
// instead and, for an address the app never shows, why; and for each site the engine served
// (--serve) that no request reached.
void reportPagesNeverLoaded(Device& device, const platform::AppProfile& app);

}  // namespace velto::sim::scenario
