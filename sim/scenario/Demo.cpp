#include "sim/scenario/Demo.h"

#include <utility>

#include "sim/web/WebEngine.h"

namespace velto::sim {

void serveDemoPages(WebEngine& engine, std::vector<PackPage> pages) {
  for (auto& page : pages) {
    // Untraced: the demo is the phone's own web, not a page the run was given.
    engine.servePage(
        PageSource::script(std::move(page.url), std::move(page.source), std::move(page.name)),
        false);
  }
}

}  // namespace velto::sim
