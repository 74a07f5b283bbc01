#include "sim/scenario/Demo.h"

#include <utility>

#include "demo/DemoPages.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

void serveDemoPages(WebEngine& engine, const platform::AppProfile& app) {
  for (auto& page : demoPages(app.serviceHost, app.secondTrustedHost)) {
    // Untraced: the demo is the phone's own web, not a page the run was given.
    engine.servePage(
        PageSource::script(std::move(page.url), std::move(page.source), std::move(page.name)),
        false);
  }
}

}  // namespace velto::sim
