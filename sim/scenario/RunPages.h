// The pages a run serves from boot (--page, `use page`): traced as the phone boots, and each one
// that no load of the run used is a failure that names it, so that a scenario cannot pass
// against another page than the one its developer meant.
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/web/Document.h"

namespace velto::sim::scenario {

// A page served on every fresh device for the whole run.
struct PageToServe {
  std::string url;
  DocumentFactory factory;
  std::string file;  // as given (on the command line, or as the scenario wrote it)
};

// Serves each page, in order, with a `page served` line.
void servePages(Device& device, const std::vector<PageToServe>& pages);

// A failure line for each of those pages that no load used, saying what the main frame loaded
// instead and, for an address the app never shows, why; and for each site the engine served
// (--serve) that no request reached.
void reportPagesNeverLoaded(Device& device, const platform::AppProfile& app);

}  // namespace velto::sim::scenario
