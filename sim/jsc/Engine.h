// The simulated web engine, a back end of the web front (sim/web/Backend.h): pages are documents
// run on JavaScriptCore (js/) or scripted documents, loaded through a simulated network on the
// phone's virtual time. Behind it: its views (View), their loaders (Loader), the network
// (Network), the page table (PageTable), the committed documents (CommittedDocument) and the
// script calls (ScriptCalls).
#pragma once

#include <memory>
#include <vector>

#include "sim/jsc/EngineState.h"
#include "sim/web/Backend.h"

namespace velto::sim {
class Kernel;
class WebEngine;
}  // namespace velto::sim

namespace velto::sim::jsc {

class Engine final : public WebBackend {
 public:
  explicit Engine(WebFront& front) : state_(front) {}

  std::unique_ptr<BackendChannels> makeChannels(MessageChannels& channels) override;
  std::shared_ptr<BackendView> makeView(ViewEvents& events, platform::Rect frame,
                                        const platform::WebViewConfiguration& config,
                                        BackendChannels* backendChannels) override;
  // The loader reads the front's conditions at each load.
  void applyNetwork(const NetworkSettings& /*network*/) override {}
  void failNextLoad(platform::Error error) override { state_.failNext = std::move(error); }
  bool servePage(const PageSource& page, bool required) override;
  std::vector<RequiredPage> pagesNeverLoaded() const override;
  std::vector<std::string> mainFrameLoads() const override;
  void setScriptAnswer(ScriptAnswer answer) override;
  const std::vector<ScriptCall>& scriptCalls() const override;
  bool answerScriptCall(std::uint64_t id, const platform::ScriptResult& result) override;

 private:
  EngineState state_;
};

// The web engine of a device on this back end.
std::unique_ptr<WebEngine> makeEngine(Kernel& kernel);

}  // namespace velto::sim::jsc
