#include "sim/scenario/Demo.h"

#include <utility>

#include "sim/jsc/js/JsPage.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

void serveDemoPages(WebEngine& engine, std::vector<PackPage> pages) {
  for (auto& page : pages) {
    engine.servePage(page.url, javaScriptPage(std::move(page.source), std::move(page.name)));
  }
}

}  // namespace velto::sim
