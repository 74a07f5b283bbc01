// What a scenario declares at its top (`use seed`, `use start`, `use page`): the run plays with
// it by itself, the command line may not contradict it, and --update keeps goldens replayable.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;
namespace p = velto::platform;

const std::string kHost = VELTO_SERVICE_HOST;

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST(ScenarioDeclarations, TheRunPlaysWithWhatTheScenarioDeclares) {
  const auto plain = runScenario("open app\nwait 1s\n", "t", appOptions());
  const auto declared = runScenario(
      "use seed 7\nuse start 2026-03-01T09:00:00Z\n# a comment between\nopen app\nwait 1s\n", "t",
      appOptions());
  ASSERT_EQ(declared.exitCode, 0) << declared.errors;
  EXPECT_EQ(firstLine(declared.timeline), "seed 7  start 2026-03-01T09:00:00Z");
  // The seed is the phone's: the token it issues differs from seed 1's.
  const auto token = [](const std::string& timeline) {
    const auto at = timeline.find("didUpdatePushCredentials  token=");
    return at == std::string::npos ? std::string() : timeline.substr(at, 45);
  };
  EXPECT_NE(token(plain.timeline), "");
  EXPECT_NE(token(declared.timeline), token(plain.timeline));
  EXPECT_EQ(token(declared.timeline),
            token(runScenario("open app\nwait 1s\n", "t", appOptions(7)).timeline));
}

TEST(ScenarioDeclarations, UsePageServesTheFileFromBoot) {
  TempFolder folder;
  folder.write("pages/hello.js", "console.log('hello from the declared page');\n");
  const auto name = (folder.path() / "t.scenario").string();
  const auto result =
      runScenario("use page https://" + kHost +
                      "/app pages/hello.js\nopen app\nwait 1s\n"
                      "expect page console  text=\"hello from the declared page\"\n",
                  name, appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
}

TEST(ScenarioDeclarations, UsePageIsTracedFirstAndFailsTheRunWhenNeverLoaded) {
  TempFolder folder;
  folder.write("pages/hello.js", "console.log('hello');\n");
  const auto name = (folder.path() / "t.scenario").string();
  const auto run = [&](const std::string& url) {
    return runScenario("use page " + url + " pages/hello.js\nopen app\nwait 1s\n", name,
                       appOptions());
  };
  // Normalised as the engine reads it; the file as the scenario wrote it.
  const auto home = run("https://APP.velto.example:443/app");
  EXPECT_EQ(home.exitCode, 0) << home.errors;
  EXPECT_EQ(home.timeline.substr(0, home.timeline.find("system")),
            "seed 1\n00:00.000  web    •  page served  url=https://" + kHost +
                "/app  script=pages/hello.js\n00:00.000  ");
  const auto wrong = run("https://" + kHost + "/app/");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.timeline.find("  web    ✗  page never loaded  url=https://" + kHost +
                                "/app/  script=pages/hello.js  loaded=https://" + kHost + "/app\n"),
            std::string::npos)
      << wrong.timeline;
}

TEST(ScenarioDeclarations, APageTheCommandLineRepeatsIsServedOnceAsTheScenarioNamesIt) {
  TempFolder folder;
  folder.write("pages/a.js", "console.log('a');\n");
  folder.write("s.scenario",
               "use page https://" + kHost + "/app pages/a.js\nopen app\nwait 1s\nexpect a\n");
  const auto run = runCommandLine(
      {"--page", "https://" + kHost + "/app=" + (folder.path() / "pages/a.js").string(),
       (folder.path() / "s.scenario").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto served = run.out.find("page served");
  EXPECT_NE(run.out.find("page served  url=https://" + kHost + "/app  script=pages/a.js\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("page served", served + 1), std::string::npos) << run.out;
}

TEST(ScenarioDeclarations, BadDeclarationsAreErrorsOfTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"open app\nuse seed 7",
       "t.scenario:2: 'use seed' belongs at the top of the scenario, before line 1's 'open app'"},
      {"use seed 7\nuse seed 8", "t.scenario:2: the seed is declared already, at line 1"},
      {"use start 2026-01-01T00:00:00Z\nuse start 2026-01-02T00:00:00Z",
       "t.scenario:2: the start is declared already, at line 1"},
      {"use seed -1", "t.scenario:1: 'use seed' needs a whole number from 0 to"},
      {"use seed 7 8", "t.scenario:1: unexpected"},
      {"use start tomorrow", "t.scenario:1: 'use start' needs a UTC time from the years 1970"},
      {"use page /app x.js", "t.scenario:1: 'use page' needs an absolute URL"},
      {"use page / x.js",
       "t.scenario:1: 'use page' needs an absolute URL with a host, such as "
       "use page https://" +
           kHost + "/app my-page.js, not '/'"},
      {"use page http: x.js",
       "t.scenario:1: 'use page' needs an absolute URL with a host, such "
       "as use page https://" +
           kHost + "/app my-page.js, not 'http:'"},
      {"use page /ap x.js",
       "t.scenario:1: 'use page' needs an absolute URL with a host, such as "
       "use page https://" +
           kHost + "/app my-page.js, not '/ap'"},
      {"use page https://" + kHost + "/app", "t.scenario:1: 'use page' needs a JavaScript file"},
      {"use page https://" + kHost + "/app no-such-file.js",
       "t.scenario:1: cannot read the page script 'no-such-file.js'"},
      {"use page-errors\nuse page-errors",
       "t.scenario:2: 'use page-errors' is declared already, at line 1"},
      {"use page-errors now", "t.scenario:1: unexpected"},
      {"use", "t.scenario:1: 'use' needs one of: seed, start, page or page-errors"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text, "t.scenario", appProfile());
    ASSERT_FALSE(parsed.errors.empty()) << c.text;
    EXPECT_EQ(parsed.errors.front().text().substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(ScenarioDeclarations, OnTheCommandLineTheyMayNotBeContradicted) {
  TempFolder folder;
  folder.write("pages/a.js", "console.log('a');\n");
  folder.write("pages/b.js", "console.log('b');\n");
  folder.write("s.scenario", "use seed 7\nuse start 2026-03-01T09:00:00Z\nuse page https://" +
                                 kHost + "/app pages/a.js\nopen app\nwait 1s\nexpect a\n");
  const auto scenario = (folder.path() / "s.scenario").string();
  const auto page = [&](const std::string& file) {
    return "https://" + kHost + "/app=" + (folder.path() / "pages" / file).string();
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases{
      {{scenario}, 0, ""},
      {{"--seed", "7", scenario}, 0, ""},
      {{"--start", "2026-03-01T09:00:00Z", "--page", page("a.js"), scenario}, 0, ""},
      {{"--seed", "8", scenario},
       2,
       "s.scenario:1: the scenario declares 'use seed 7' but the command line gives --seed 8"},
      {{"--start", "2026-03-02T09:00:00Z", scenario},
       2,
       "s.scenario:2: the scenario declares 'use start 2026-03-01T09:00:00Z' but the command "
       "line gives --start 2026-03-02T09:00:00Z"},
      {{"--page", page("b.js"), scenario}, 2, "s.scenario:3: the scenario declares 'use page"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(firstLine(run.out), "seed 7  start 2026-03-01T09:00:00Z");
    } else {
      EXPECT_EQ(run.out, "") << "a conflict plays nothing";
    }
  }
}

TEST(ScenarioDeclarations, UpdateWritesOnlyGoldensThatReplayByThemselves) {
  TempFolder folder;
  folder.write("plain.scenario", "open app\nwait 1s\n");
  folder.write("seeded.scenario", "use seed 7\nopen app\nwait 1s\n");
  const auto plain = (folder.path() / "plain.scenario").string();
  const auto seeded = (folder.path() / "seeded.scenario").string();
  const auto trace = [&](const std::string& name) { return folder.path() / (name + ".trace"); };

  // A command-line value the scenario does not declare is refused, and nothing is written.
  auto run = runCommandLine({"--update", "--seed", "7", plain});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--update with --seed 7: a golden trace must replay without it; declare "
                         "'use seed 7' at the top of the scenario instead"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(trace("plain")));
  run = runCommandLine({"--update", "--start", "2026-03-01T09:00:00Z", plain});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("declare 'use start 2026-03-01T09:00:00Z'"), std::string::npos) << run.err;
  folder.write("pages/a.js", "console.log('a');\n");
  run = runCommandLine({"--update", "--page",
                        "https://" + kHost + "/app=" + (folder.path() / "pages/a.js").string(),
                        plain});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("declare 'use page https://" + kHost + "/app FILE'"), std::string::npos)
      << run.err;

  // Declared, the golden is written, and a plain run (as ctest plays it) replays it.
  run = runCommandLine({"--update", "--seed", "7", seeded});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream written(trace("seeded"));
  std::string first;
  std::getline(written, first);
  EXPECT_EQ(first, "seed 7");
  run = runCommandLine({seeded});
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace velto::sim::scenario
