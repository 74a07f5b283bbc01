// One scenario with a dropped message, played on each web engine: both write the same contract
// line, since a page's message reaches the app (and the contract checker) through the one path
// of the web front, whatever engine shows the page.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/scenario/Runner.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/WebKitEngine.h"
#include "support/Scenarios.h"

namespace velto {
namespace {

// A ring posted by a subframe of the service's own host, after the page has registered.
const std::string kScenario =
    "open app\n"
    "expect within 10s veltoTalkRegisterDevice\n"
    "page post {\"type\":\"ring\",\"id\":\"0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47\","
    "\"expires\":${now+30s}} subframe\n"
    "expect within 5s page posts message  handler=veltoTalk  frame=subframe\n"
    "wait 1s\n"
    "expect no reportNewIncomingCall\n";

// The contract lines of a timeline, without their times (which differ from engine to engine).
std::vector<std::string> contractLines(const std::string& timeline) {
  std::vector<std::string> lines;
  std::istringstream in(timeline);
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find("contract •"); at != std::string::npos) {
      lines.push_back(line.substr(at));
    }
  }
  return lines;
}

std::optional<std::string> realEngineUnavailable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "the real engine runs in the default build, not under sanitizers";
#endif
  return sim::webkit::checkWebKit(sim::webkit::WebKitSettings{});
}

TEST(EngineContractLines, ADroppedMessageGetsTheSameContractLineOnBothEngines) {
  if (auto why = realEngineUnavailable()) {
    GTEST_SKIP() << "the real engine cannot run here: " << *why;
  }
  // The real engine plays first: once the simulated engine's pages have run in the process,
  // WebKit's loads were seen not to start.
  // The demo's pages are served to it as to the simulated engine, as HTML pages loading their
  // scripts.
  auto options = testing::appOptions();
  sim::webkit::WebKitSettings settings;
  settings.realClock = true;
  sim::ScopedWebEngineFactory engine(
      [&settings](sim::Device& device) { return sim::webkit::makeEngine(device, settings); });
  const auto real = sim::scenario::runScenario(kScenario, "dropped.scenario", options);
  ASSERT_EQ(real.exitCode, 0) << real.errors << real.timeline;

  const auto simulated =
      sim::scenario::runScenario(kScenario, "dropped.scenario", testing::appOptions());
  ASSERT_EQ(simulated.exitCode, 0) << simulated.errors << simulated.timeline;

  const std::vector<std::string> expected{"contract •  dropped: not from the main frame"};
  EXPECT_EQ(contractLines(simulated.timeline), expected) << simulated.timeline;
  EXPECT_EQ(contractLines(real.timeline), expected) << real.timeline;
}

}  // namespace
}  // namespace velto
