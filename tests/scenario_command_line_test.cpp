// The command line as the tool runs it: its options, what it prints and its exit status.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace p = velto::platform;

TEST(ScenarioCommandLine, BadSeedsAndStartsAreRefusedInOneLine) {
  auto seed = [](const std::string& text) {
    return "velto-vavo: --seed: '" + text +
           "' is not a whole number from 0 to 18446744073709551615 (see --help)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole of standard error
  };
  const std::vector<Case> cases{
      {{"--seed", "-1"}, seed("-1")},
      {{"--seed=-1"}, seed("-1")},
      {{"--seed", "18446744073709551616"}, seed("18446744073709551616")},
      {{"--seed", "+1"}, seed("+1")},
      {{"--seed", "1x"}, seed("1x")},
      {{"--seed", "0x10"}, seed("0x10")},
      {{"--start", "2300-01-01T00:00:00Z"},
       "velto-vavo: --start: '2300-01-01T00:00:00Z' is not a UTC time from the years 1970 to "
       "2200, such as 2026-03-01T09:00:00Z (see --help)\n"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, 2) << c.args.front();
    EXPECT_EQ(run.err, c.error) << c.args.front();
    EXPECT_EQ(run.out, "") << c.args.front();
  }
}

TEST(ScenarioCommandLine, NoSetUpShapesOnlyTheMermaidDiagram) {
  const auto refused = runCommandLine({"--no-setup"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "velto-vavo: --no-setup shapes the Mermaid diagram; add --format mermaid (see "
            "--help)\n");

  const auto full = runCommandLine({"--format", "mermaid"});
  const auto brief = runCommandLine({"--format", "mermaid", "--no-setup"});
  EXPECT_EQ(brief.status, 0) << brief.err;
  EXPECT_NE(full.out.find("makeWebView"), std::string::npos);
  EXPECT_EQ(brief.out.find("makeWebView"), std::string::npos);
  EXPECT_NE(brief.out.find("loadRequest"), std::string::npos);
}

TEST(ScenarioCommandLine, TheFirstLineShowsTheSeedAndAStartThatIsNotTheDefault) {
  const TempFolder folder;
  folder.write("s.scenario", "open app\n");
  const auto scenario = (folder.path() / "s.scenario").string();
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  const std::vector<Case> cases{
      {{scenario}, "seed 1\n"},
      {{"--seed", "18446744073709551615", scenario}, "seed 18446744073709551615\n"},
      {{"--seed", "0", "--start", "2026-03-01T09:00:00Z", scenario},
       "seed 0  start 2026-03-01T09:00:00Z\n"},
      {{"--start", "2026-01-01T00:00:00Z", scenario}, "seed 1\n"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, 0) << c.first << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.first);
  }
}

}  // namespace
}  // namespace velto::sim::scenario
