/*
 * Connects the web front to the simulated engine's shared state. Pages served here go into the
 * page table that loaders consult, and script answers go to the call record that documents use.
 * Most calls pass straight through to one of the two.
 */
#include "sim/jsc/Engine.h"

#include <utility>

#include "sim/jsc/View.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::jsc {

std::unique_ptr<BackendChannels> Engine::makeChannels(MessageChannels& /*channels*/) {
  // The documents read the front's handlers: nothing of the channels is the engine's.
  return nullptr;
}

std::shared_ptr<BackendView> Engine::makeView(ViewEvents& events, platform::Rect /*frame*/,
                                              const platform::WebViewConfiguration& /*config*/,
                                              BackendChannels* /*backendChannels*/) {
  // EngineState cannot be copied, so each view works on this engine's own pages, scripts and
  // injected failure.
  return std::make_shared<View>(state_, events);
}

// Turns each kind of page into one factory, then enters it under its URL. A required page also
// carries its description. The result is true in every case.
bool Engine::servePage(const PageSource& page, bool required) {
  DocumentFactory factory;
  switch (page.kind) {
    case PageSource::Kind::script:
      factory = javaScriptPage(page.source, page.file, page.sourceMap);
      break;
    case PageSource::Kind::scripted:
      factory = WebEngine::scriptedPage();
      break;
    case PageSource::Kind::document:
      factory = page.document;
      break;
  }
  if (required) {
    state_.pages.serveRequired(page.url, std::move(factory), page.what());
  } else {
    state_.pages.serve(page.url, std::move(factory));
  }
  return true;
}

std::vector<RequiredPage> Engine::pagesNeverLoaded() const {
  return state_.pages.neverLoaded();
}

std::vector<std::string> Engine::mainFrameLoads() const {
  return state_.pages.mainFrameLoads();
}

void Engine::setScriptAnswer(ScriptAnswer answer) {
  state_.scripts.setAnswer(std::move(answer));
}

const std::vector<ScriptCall>& Engine::scriptCalls() const {
  return state_.scripts.calls();
}

bool Engine::answerScriptCall(std::uint64_t id, const platform::ScriptResult& result) {
  return state_.scripts.answer(id, result);
}

// The front is handed to the lambda because the engine's state takes its kernel from it.
std::unique_ptr<WebEngine> makeEngine(Kernel& kernel) {
  return std::make_unique<WebEngine>(
      kernel, [](WebFront& front) { return std::make_unique<Engine>(front); });
}

}  // namespace velto::sim::jsc
