#include "sim/scenario/Demo.h"

#include <utility>

#include "demo/DemoPages.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

void serveDemoPages(WebEngine& engine, const platform::AppProfile& app) {
  for (auto& page : demoPages(app.serviceHost, app.secondTrustedHost)) {
    engine.servePage(page.url, javaScriptPage(std::move(page.source), std::move(page.name)));
  }
}

}  // namespace velto::sim
