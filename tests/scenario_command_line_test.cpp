// The command line as the tool runs it: its options, what it prints and its exit status.
#include <gtest/gtest.h>

#include <fstream>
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

TEST(ScenarioCommandLine, StrictWhitespaceKeepsTheBlanksOfAnExpectedText) {
  const TempFolder folder;
  // The trace writes "system •  launch app", with two spaces.
  folder.write("s.scenario", "open app\nexpect system • launch app\n");
  const auto scenario = (folder.path() / "s.scenario").string();
  EXPECT_EQ(runCommandLine({scenario}).status, 0);
  const auto strict = runCommandLine({"--strict-whitespace", scenario});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("s.scenario:2: expectation not met"), std::string::npos) << strict.err;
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

// The push endpoint's options: each mistake is one line and status 2, before anything plays.
// `--version` alone takes a shorter way than the parser: both ways print the same one line.
TEST(ScenarioCommandLine, TheVersionIsTheSameLineAloneOrAmongOptions) {
  const auto alone = runCommandLine({"--version"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_TRUE(alone.out.starts_with("velto-vavo ")) << alone.out;
  EXPECT_EQ(alone.out.find('\n'), alone.out.size() - 1) << alone.out;
  EXPECT_EQ(alone.err, "");
  const auto among = runCommandLine({"--seed", "2", "--version"});
  EXPECT_EQ(among.status, 0);
  EXPECT_EQ(among.out, alone.out);
}

TEST(ScenarioCommandLine, PushEndpointOptionsAreCheckedBeforeAnythingPlays) {
  TempFolder folder;
  folder.write("flow.scenario", "wait 1s\n");
  folder.write("not-a-key.pem", "-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n");
  const auto scenario = (folder.path() / "flow.scenario").string();
  const auto badKey = (folder.path() / "not-a-key.pem").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of standard error
  };
  const std::vector<Case> cases{
      {{"--push-endpoint", "127.0.0.1:0", scenario}, "needs time on the wall clock"},
      {{"--push-ca", "ca.pem", scenario}, "--push-ca goes with --push-endpoint"},
      {{"--realtime", "--push-key-id", "K", scenario}, "--push-key-id goes with --push-endpoint"},
      {{"--realtime", "--push-endpoint", "127.0.0.1", scenario}, "is not ADDRESS:PORT"},
      {{"--realtime", "--push-endpoint", "127.0.0.1:70000", scenario}, "is not ADDRESS:PORT"},
      {{"--realtime", "--push-endpoint", "192.0.2.1:0", scenario}, "loopback"},
      {{"--realtime", "--push-endpoint", "127.0.0.1:0", "--push-key", "no-such.p8", scenario},
       "--push-key: "},
      {{"--realtime", "--push-endpoint", "127.0.0.1:0", "--push-key", badKey, scenario},
       "needs --push-key-id"},
      {{"--realtime", "--push-endpoint", "127.0.0.1:0", "--push-key", badKey, "--push-key-id", "K",
        scenario},
       "--push-key: " + badKey},
      {{"--realtime", "--push-endpoint", "127.0.0.1:0", "--push-key-id", "K", scenario},
       "--push-key-id goes with --push-key"},
      {{"--realtime", "--push-endpoint", "127.0.0.1:0", "--push-environment", "staging", scenario},
       "--push-environment"},
      {{"--realtime", "--interactive"}, "leave out --realtime"},
      {{"--realtime", "--update", scenario}, "leave out --realtime"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, 2) << c.error << "\n" << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line: " << run.err;
    EXPECT_EQ(run.out, "") << c.error;
  }
}

// What the real engine cannot do as written is refused in one line before it starts: an origin it
// would serve elsewhere than written, a golden trace it could never match again. A --page it
// serves (as an HTML page loading the script), so it is not refused.
TEST(ScenarioCommandLine, TheRealEngineRefusesWhatItWouldNotDoAsWritten) {
  TempFolder folder;
  folder.write("flow.scenario", "open app\n");
  folder.write("page.js", "console.log('mine');\n");
  const auto scenario = (folder.path() / "flow.scenario").string();
  const auto dist = folder.path().string();
  const auto page = "https://app.velto.example/app=" + (folder.path() / "page.js").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of standard error
  };
  const std::vector<Case> cases{
      {{"--serve", "https://app.velto.example/app=" + dist},
       "--serve: 'https://app.velto.example/app' is not an origin: an origin has no path; serve "
       "the folder at https://app.velto.example"},
      {{"--serve", "https://app.velto.example/?a=" + dist}, "an origin has no path"},
      {{"--serve", "https://app.velto.example/#top=" + dist}, "an origin has no path"},
      {{"--serve", "http://app.velto.example=" + dist},
       "--serve: 'http://app.velto.example' is not served: pages are served over https only; "
       "write https://app.velto.example"},
      {{"--serve", "wss://app.velto.example=" + dist}, "over https only"},
      {{"--serve", "https://app.velto.example:8443=" + dist},
       "--serve: 'https://app.velto.example:8443' is not served: the real engine serves https on "
       "port 443 only; write https://app.velto.example"},
      {{"--serve", "https://me@app.velto.example=" + dist}, "it names a user"},
      {{"--serve", "app.velto.example=" + dist},
       "--serve: 'app.velto.example' is not an https origin such as https://app.velto.example"},
      {{"--serve", "https://=" + dist}, "is not an https origin"},
      {{"--update", scenario},
       "--update records golden timelines, which are the simulated engine's"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"--engine", "webkit"});
    const auto run = runCommandLine(args);
    EXPECT_EQ(run.status, 2) << c.error << "\n" << run.err;
    EXPECT_TRUE(run.err.starts_with("velto-vavo: ")) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line: " << run.err;
    EXPECT_EQ(run.out, "") << c.error;
  }
  // The origins it serves as written pass these checks (and fail later only for want of a
  // folder, which is the engine's to say).
  for (const auto* origin : {"https://app.velto.example", "https://app.velto.example/",
                             "https://app.velto.example:443", "HTTPS://app.velto.example"}) {
    const auto run = runCommandLine(
        {"--engine", "webkit", "--serve", std::string(origin) + "=" + dist + "/none", scenario});
    EXPECT_EQ(run.err.find("--serve: '"), std::string::npos) << origin << ": " << run.err;
  }
  // A --page is taken too: what stops this run is the engine (here, its module or the missing
  // folder), after every option was read.
  const auto withPage = runCommandLine({"--engine", "webkit", "--page", page, "--serve",
                                        "https://app.velto.example=" + dist + "/none", scenario});
  EXPECT_EQ(withPage.status, 2) << withPage.err;
  EXPECT_TRUE(withPage.err.starts_with("velto-vavo: --engine webkit: ")) << withPage.err;
  EXPECT_EQ(withPage.err.find("--page"), std::string::npos) << withPage.err;
  // The simulated engine makes no requests: a request log asked of it is refused, not empty.
  const auto network = runCommandLine({"--network", scenario});
  EXPECT_EQ(network.status, 2) << network.err;
  EXPECT_NE(network.err.find("--network needs --engine webkit"), std::string::npos) << network.err;
}

TEST(ScenarioCommandLine, ThePushEndpointIsNamedFirstAndWaitForPushNeedsIt) {
  TempFolder folder;
  folder.write("flow.scenario", "wait 10ms\n");
  folder.write("waits.scenario", "wait for push\n");
  const auto ca = (folder.path() / "ca.pem").string();
  const auto played = runCommandLine({"--realtime", "--push-endpoint", "127.0.0.1:0", "--push-ca",
                                      ca, (folder.path() / "flow.scenario").string()});
  EXPECT_EQ(played.status, 0) << played.err;
  const auto second = played.out.substr(played.out.find('\n') + 1);
  EXPECT_TRUE(
      second.starts_with("00:00.000  push   •  push endpoint listening  address=127.0.0.1:"))
      << played.out;
  EXPECT_NE(
      second.find("authentication=\"not checked: no provider key was given\"  certificate=" + ca),
      std::string::npos)
      << second;
  std::ifstream written(ca);
  const std::string pem((std::istreambuf_iterator<char>(written)), {});
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << pem;

  const auto alone = runCommandLine({(folder.path() / "waits.scenario").string()});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("no push endpoint serves this phone (run with --push-endpoint)"),
            std::string::npos)
      << alone.err;
}

}  // namespace
}  // namespace velto::sim::scenario
