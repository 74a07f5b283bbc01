// Scenarios played on the phone: expectations, exit statuses, pages, seeds and golden timelines.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "demo/DemoScenario.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/Runner.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace p = velto::platform;

const std::string kHost = VELTO_SERVICE_HOST;

TEST(ScenarioRun, PlaceholdersExpandWhenTheCommandRuns) {
  const auto result = runScenario(
      "wait 2s\npush voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"${now+30s}"
      "\"}\nwait 1s\n",
      "t", appOptions());
  EXPECT_NE(
      result.timeline.find(
          R"(VoIP push arrives  payload="{\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"1767225632000\"}")"),
      std::string::npos)
      << result.timeline;
}

TEST(ScenarioRun, ExpectationsMatchLinesInOrder) {
  struct Case {
    std::string name;
    std::string text;
    int exitCode;
  };
  const std::vector<Case> cases{
      {"in order", "open app\nexpect user opens the app\nexpect launch app\n", 0},
      {"out of order", "open app\nexpect launch app\nexpect user opens the app\n", 1},
      {"one line matches once", "open app\nexpect makeWindow\nexpect makeWindow\n", 1},
      {"not yet happened", "expect launch app\nopen app\n", 1},
      {"later line after a wait", "open app\nwait 1s\nexpect didUpdatePushCredentials\n", 0},
      {"no: only since the last match",
       "open app\nexpect setDesiredPushTypes\nexpect no makeWindow\n", 0},
      {"no: broken", "open app\nexpect launch app\nexpect no makeWindow\n", 1},
      {"no: an empty trace", "expect no anything\n", 0},
      {"quoted text", "open app\nexpect \"launch app\"\n", 0},
      // The scenario's own notes are no evidence of what the phone did.
      {"a note is not matched", "say reportNewIncomingCall\nexpect reportNewIncomingCall\n", 1},
      {"a note's area is not matched", "say hello\nexpect note\n", 1},
      {"a note does not hold the match back",
       "open app\nsay makeWindow\nexpect makeWindow\nexpect no makeWindow\n", 0},
      {"no: a note does not break it",
       "open app\nexpect launch app\nsay then makeWindow\nexpect no makeWindow\n", 1},
      {"no: a note alone does not break it", "say no call\nexpect no call\n", 0},
      // What the scenario makes the world do is the world's, and matched.
      {"a world line of a command", "network offline\nexpect network goes offline\n", 0},
      {"no: a world line of a command", "network offline\nexpect no network goes\n", 1},
  };
  for (const auto& c : cases) {
    const auto result = runScenario(c.text, "e.scenario", appOptions());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors;
  }
}

TEST(ScenarioRun, ABrokenExpectationNamesItsLineShowsTheTraceAndStopsTheRun) {
  const auto result = runScenario("open app\nwait 1s\nexpect no makeWindow\nwait 10s\n",
                                  "e.scenario", appOptions());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.errors.rfind("e.scenario:3: expectation not met: expect no makeWindow\n", 0), 0u)
      << result.errors;
  EXPECT_NE(result.errors.find("this line contains \"makeWindow\""), std::string::npos);
  EXPECT_NE(result.errors.find("didUpdatePushCredentials"), std::string::npos);  // a last line
  // The run stopped at the broken line: the ten seconds never passed.
  EXPECT_EQ(result.timeline.find("00:1"), std::string::npos) << result.timeline;

  const auto missing = runScenario("open app\nexpect reportNewIncomingCall\n", "m", appOptions());
  EXPECT_EQ(
      missing.errors.rfind("m:2: expectation not met: expect reportNewIncomingCall\n  no line "
                           "in the trace contains \"reportNewIncomingCall\"",
                           0),
      0u)
      << missing.errors;
}

TEST(ScenarioRun, ExitStatuses) {
  // A bad scenario plays nothing.
  const auto bad = runScenario("open app\nwiat 1s\n", "b.scenario", appOptions());
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.errors, "b.scenario:2: unknown command 'wiat'; did you mean 'wait'?\n");
  EXPECT_EQ(bad.timeline, "");

  // The app on a clean run.
  const auto clean = runScenario(
      "open app\nwait 1s\npage post {\"type\":\"register\"}\n"
      "push voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"${now+30s}\"}\n"
      "call answer\nwait 2s\ncall end\nwait 1s\n",
      "c.scenario", appOptions());
  EXPECT_EQ(clean.exitCode, 0) << clean.errors << clean.timeline;
  EXPECT_EQ(clean.errors, "");

  // An app that never reports its pushes as calls breaks a platform rule.
  RunOptions ignoring;
  ignoring.app = appProfile();
  ignoring.makeAppDelegate = appIgnoringPushes;
  const auto broken = runScenario("push voip {\"id\":\"x\"}\nwait 1s\n", "r.scenario", ignoring);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.errors.find("r.scenario: "), std::string::npos) << broken.errors;
  EXPECT_NE(broken.errors.find("broken:\n    "), std::string::npos) << broken.errors;
  EXPECT_NE(broken.timeline.find(" !! "), std::string::npos);

  // A failure line is not the app's fault but fails the run all the same, in every format.
  for (const auto format : {Format::text, Format::jsonl, Format::mermaid}) {
    auto failing = appOptions();
    failing.format = format;
    failing.prepare = [](Device& device) {
      device.log("web", Direction::failure, "page error", {{"text", "TypeError: x (p.js:3)"}});
    };
    const auto failed = runScenario("open app\nwait 1s\n", "f.scenario", failing);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.errors,
              "f.scenario: the run failed: page error  text=\"TypeError: x (p.js:3)\"\n"
              "    00:00.000  web    ✗  page error  text=\"TypeError: x (p.js:3)\"\n");
    const char* shown = format == Format::jsonl     ? "\"direction\":\"failure\""
                        : format == Format::mermaid ? "Note over page: ✗ 00:00.000 page error"
                                                    : "web    ✗  page error";
    EXPECT_NE(failed.output.find(shown), std::string::npos) << failed.output;
  }
  // Several: the first is the headline, and all are listed.
  auto twice = appOptions();
  twice.prepare = [](Device& device) {
    device.log("web", Direction::failure, "page error", {{"text", "one"}});
    device.log("system", Direction::failure, "time ran out", {{"limit", "1s"}});
  };
  EXPECT_EQ(runScenario("wait 1s\n", "t.scenario", twice).errors,
            "t.scenario: the run failed: page error  text=one (and 1 more below)\n"
            "    00:00.000  web    ✗  page error  text=one\n"
            "    00:00.000  system ✗  time ran out  limit=1s\n");
}

TEST(ScenarioRun, PageRunRunsTheServedPagesOwnCode) {
  auto options = appOptions();
  options.pages.push_back(sim::PageSource::script(
      "https://" + kHost + "/app", "window.hangUp = (at) => console.log('hung up at ' + at);",
      "page.js"));
  const auto result = runScenario(
      "open app\nwait 1s\npage run window.hangUp(${now})\nexpect page console  text=\"hung up at "
      "1767225601000\"\n",
      "p", options);
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
}

TEST(ScenarioRun, DeclineOnlyTurnsDownARingingCallAndEndHangsUpAnyLiveOne) {
  const std::string call =
      "open app\nwait 1s\n"
      "push voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"${now+30s}\"}\n"
      "wait 1s\nexpect reportNewIncomingCall\n";
  struct Case {
    std::string name;
    std::string text;
    std::string tap;   // the line the tap leaves
    bool endsTheCall;  // the app is asked to end it
  };
  const std::vector<Case> cases{
      {"decline with nothing ringing", "open app\nwait 1s\ncall decline\n",
       "call   •  user taps Decline  result=\"nothing to decline\"", false},
      {"end with no call", "open app\nwait 1s\ncall end\n",
       "call   •  user taps End  result=\"nothing to end\"", false},
      {"decline a ringing call", call + "call decline\n",
       "call   •  user taps Decline  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f", true},
      {"decline an answered call", call + "call answer\nwait 2s\ncall decline\n",
       "call   •  user taps Decline  result=\"nothing to decline\"", false},
      {"decline an answered call by its UUID",
       call + "call answer\nwait 2s\ncall decline 5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\n",
       "call   •  user taps Decline  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f  result=\"nothing "
       "to "
       "decline\"",
       false},
      {"end an answered call", call + "call answer\nwait 2s\ncall end\n",
       "call   •  user taps End  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f", true},
      {"end a ringing call is its Decline", call + "call end\n",
       "call   •  user taps Decline  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f", true},
  };
  for (const auto& c : cases) {
    const auto result = runScenario(c.text + "wait 2s\n", "c.scenario", appOptions());
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.errors;
    const auto tap = result.timeline.find(c.tap + "\n");
    ASSERT_NE(tap, std::string::npos) << c.name << "\n" << result.timeline;
    const auto after = result.timeline.substr(tap);
    EXPECT_EQ(after.find("performEndCallAction") != std::string::npos, c.endsTheCall)
        << c.name << "\n"
        << after;
  }
}

TEST(ScenarioRun, ARelativeLinkIsResolvedAgainstThePage) {
  const auto result =
      runScenario("open app\nwait 1s\ntap link /help#top\nwait 1s\n", "l", appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.timeline.find("decidePolicyForNavigationAction  url=https://" + kHost +
                                 "/help#top  type=linkActivated(0)"),
            std::string::npos)
      << result.timeline;
  EXPECT_EQ(result.timeline.find("url=none"), std::string::npos) << result.timeline;
}

TEST(ScenarioRun, TheDemoPagesAreServedUnlessTheScenarioServesOthers) {
  const std::string home = "https://" + kHost + "/app";
  struct Case {
    std::string name;
    std::string text;
    bool demoPages;
    std::string expected;  // in the timeline
    std::string absent;
  };
  const std::vector<Case> cases{
      {"the demo page by default", "open app\nwait 1s\n", true, "page console  text=\"signed in\"",
       "page=scripted"},
      {"the runner's option turns them off", "open app\nwait 1s\n", false,
       "page loaded  url=" + home + "  page=scripted", "page console"},
      {"a page without script served by the scenario",
       "page scripted " + home + "\nopen app\nwait 1s\n", true,
       "page served  url=" + home + "  page=scripted", "page console"},
      {"the sign-in page too",
       "open app\nwait 1s\ntap link https://" VELTO_SECOND_TRUSTED_HOST "/signin\nwait 500ms\n",
       true, "page console  text=\"posting register from the sign-in page", "page=scripted"},
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    options.demoPages = c.demoPages;
    const auto result = runScenario(c.text, "d.scenario", options);
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.errors;
    EXPECT_NE(result.timeline.find(c.expected), std::string::npos) << c.name << "\n"
                                                                   << result.timeline;
    EXPECT_EQ(result.timeline.find(c.absent), std::string::npos) << c.name << "\n"
                                                                 << result.timeline;
  }

  // A page given by the runner replaces the demo page at its address.
  auto options = appOptions();
  options.pages.push_back(sim::PageSource::script(home, "console.log('my page');", "mine.js"));
  const auto mine = runScenario("open app\nwait 1s\n", "m.scenario", options);
  EXPECT_NE(mine.timeline.find("text=\"my page\""), std::string::npos) << mine.timeline;
  EXPECT_EQ(mine.timeline.find("signed in"), std::string::npos) << mine.timeline;
}

TEST(ScenarioRun, PageServeReadsItsScriptBesideTheScenarioWhenTheScenarioIsRead) {
  const TempFolder folder;
  folder.write("pages/p.js", "console.log('served from a file');");
  const auto scenario = (folder.path() / "s.scenario").string();
  const std::string text =
      "page serve https://" + kHost +
      "/app pages/p.js\nopen app\nwait 1s\nexpect page console  text=\"served from a file\"\n";
  const auto result = runScenario(text, scenario, appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
  // The trace names the file as the scenario wrote it, never where it lies on this machine.
  EXPECT_NE(result.timeline.find("page served  url=https://" + kHost + "/app  script=pages/p.js\n"),
            std::string::npos)
      << result.timeline;
  EXPECT_EQ(result.timeline.find(folder.path().string()), std::string::npos);

  // Read once, when parsed: a file changed or gone afterwards does not matter.
  auto parsed = parse(text, scenario, appProfile());
  ASSERT_TRUE(parsed.ok());
  std::filesystem::remove(folder.path() / "pages/p.js");
  EXPECT_EQ(runScript(parsed.script, appOptions()).exitCode, 0);
  // Gone before the scenario is read: a bad scenario, with its line.
  const auto missing = runScenario("open app\n" + text, scenario, appOptions());
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.errors.rfind(scenario + ":2: cannot read the page script", 0), 0u)
      << missing.errors;
}

TEST(ScenarioRun, SayPrintsANoteIntoTheTimeline) {
  auto options = appOptions();
  const auto result = runScenario("say 1. The user opens the app\nopen app\n", "n", options);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.timeline.rfind("seed 1\n00:00.000  note   •  1. The user opens the app\n", 0),
            0u)
      << result.timeline;
  options.format = Format::mermaid;
  const auto diagram = runScenario("say A heading; with # and \"quotes\"\n", "n", options);
  EXPECT_NE(diagram.output.find(
                "  Note over push,system: 00:00.000 A heading#59; with #35; and #34;quotes#34;\n"),
            std::string::npos)
      << diagram.output;
}

TEST(ScenarioRun, TheDemoDoesWhatItSaysInUnderAMinuteTheSameEveryTime) {
  const auto first = runScenario(demoScenario(), "demo.scenario", appOptions());
  EXPECT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_EQ(first.errors, "");
  EXPECT_EQ(first.timeline, runScenario(demoScenario(), "demo.scenario", appOptions()).timeline);
  const auto lastLine =
      first.timeline.substr(first.timeline.rfind('\n', first.timeline.size() - 2) + 1);
  EXPECT_LT(lastLine.substr(0, 9), "01:00.000") << lastLine;
  // Each of its parts is there.
  for (const auto* part : {"launch app in the background", "reason=remoteEnded(2)",
                           "reason=unanswered(3)", "openURL", "present alert", "network is back"}) {
    EXPECT_NE(first.timeline.find(part), std::string::npos) << part;
  }
}

TEST(ScenarioRun, TheSameScenarioAndSeedGiveTheSameBytes) {
  const std::string text =
      "open app\nwait 1s\npush token random\npage post {\"type\":\"register\"}\n"
      "page post {\"type\":\"ring\",\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\","
      "\"expires\":${now+20s}}\nwait 500ms\ncall answer\nwait 30s\n";
  const auto first = runScenario(text, "d", appOptions(7));
  const auto second = runScenario(text, "d", appOptions(7));
  EXPECT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_EQ(first.timeline, second.timeline);
  EXPECT_EQ(first.output, second.output);
  EXPECT_EQ(first.timeline.rfind("seed 7\n", 0), 0u);
  // The seed matters: the device's tokens come from it.
  EXPECT_NE(runScenario(text, "d", appOptions(8)).timeline.substr(7), first.timeline.substr(7));
}

TEST(ScenarioRun, StartTimeAndLiveOutput) {
  auto options = appOptions();
  options.start = *parseUtcTime("2026-03-01T09:00:00Z");
  std::ostringstream live;
  options.live = &live;
  const auto result = runScenario("page post ${now+1s}\nopen app\n", "s", options);
  EXPECT_EQ(live.str(), result.output);
  EXPECT_EQ(result.output, result.timeline);  // text is the default format
  EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST(ScenarioRun, TheFirstLineHoldsWhatItTakesToPlayTheRunAgain) {
  struct Case {
    std::string name;
    std::uint64_t seed;
    std::optional<std::string> start;  // the default when absent
    std::string text;
    std::string jsonl;
    std::string mermaid;
  };
  const std::vector<Case> cases{
      {"the default start goes unsaid", 1, std::nullopt, "seed 1\n",
       "{\"scenario\":\"s\",\"seed\":1}\n", "  %% seed 1\n"},
      {"the default written out is the default", 1, "2026-01-01T00:00:00Z", "seed 1\n",
       "{\"scenario\":\"s\",\"seed\":1}\n", "  %% seed 1\n"},
      {"another start", 7, "2026-03-01T09:00:00Z", "seed 7  start 2026-03-01T09:00:00Z\n",
       "{\"scenario\":\"s\",\"seed\":7,\"start\":\"2026-03-01T09:00:00Z\"}\n",
       "  %% seed 7  start 2026-03-01T09:00:00Z\n"},
      {"a fraction of a second", 1, "2026-01-01T00:00:00.5Z",
       "seed 1  start 2026-01-01T00:00:00.5Z\n",
       "{\"scenario\":\"s\",\"seed\":1,\"start\":\"2026-01-01T00:00:00.5Z\"}\n",
       "  %% seed 1  start 2026-01-01T00:00:00.5Z\n"},
  };
  const std::string text = "open app\npage post ${now}\n";
  for (const auto& c : cases) {
    auto options = appOptions(c.seed);
    if (c.start) {
      options.start = *parseUtcTime(*c.start);
    }
    std::ostringstream live;
    options.live = &live;
    const auto run = runScenario(text, "s", options);
    EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.errors;
    EXPECT_EQ(run.timeline.substr(0, run.timeline.find('\n') + 1), c.text) << c.name;
    EXPECT_EQ(live.str().substr(0, live.str().find('\n') + 1), c.text) << c.name;
    options.live = nullptr;
    options.format = Format::jsonl;
    const auto jsonl = runScenario(text, "s", options).output;
    EXPECT_EQ(jsonl.substr(0, jsonl.find('\n') + 1), c.jsonl) << c.name;
    options.format = Format::mermaid;
    EXPECT_NE(runScenario(text, "s", options).output.find(c.mermaid), std::string::npos) << c.name;

    // The header is enough to play the run again: its seed and start give the same timeline.
    auto again = appOptions(c.seed);
    const auto header = run.timeline.substr(0, run.timeline.find('\n'));
    if (const auto at = header.find("  start "); at != std::string::npos) {
      again.start = *parseUtcTime(header.substr(at + 8));
    }
    EXPECT_EQ(runScenario(text, "s", again).timeline, run.timeline) << c.name;
  }
}

TEST(ScenarioRun, TimeStopsWithAFailureBeforeTheClockRunsOut) {
  auto options = appOptions();
  options.start = *parseUtcTime("2200-12-31T00:00:00Z");
  Session session(options, "far.scenario");
  const auto wait = parsedLine("wait 2400h");
  std::optional<std::string> failure;
  int waits = 0;
  while (!failure && waits < 1000) {
    failure = session.execute(wait);
    waits += failure ? 0 : 1;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure,
            "far.scenario:1: wait 2400h: the phone's clock cannot count that far (it stops at "
            "2262-04-11T23:47:16.854775807Z)");
  // Time went forward to near the end of the count, and there it stayed.
  const auto now = session.device().loop().now();
  EXPECT_EQ(now, options.start + waits * std::chrono::hours(2400));
  EXPECT_GT(waits, 200);
  EXPECT_GT(TimePoint::max() - now, kLongestDuration);
  EXPECT_EQ(session.execute(wait), failure);
  EXPECT_EQ(session.device().loop().now(), now);
}

TEST(ScenarioRun, GoldenTimelines) {
  const std::string text = "open app\nwait 1s\n";
  auto options = appOptions();
  const auto first = runScenario(text, "g.scenario", options);
  options.golden = Golden{"g.trace", first.timeline};
  EXPECT_EQ(runScenario(text, "g.scenario", options).exitCode, 0);

  std::string changed = first.timeline;
  changed.replace(changed.find("makeWindow"), 10, "makeWindoe");
  options.golden = Golden{"g.trace", changed};
  const auto differs = runScenario(text, "g.scenario", options);
  EXPECT_EQ(differs.exitCode, 1);
  EXPECT_NE(differs.errors.find("g.scenario: the timeline differs from g.trace"), std::string::npos)
      << differs.errors;
  EXPECT_NE(differs.errors.find("\n-00:00.000  ui     →  makeWindoe"), std::string::npos)
      << differs.errors;
  EXPECT_NE(differs.errors.find("\n+00:00.000  ui     →  makeWindow"), std::string::npos)
      << differs.errors;
}

TEST(ScenarioDiff, ShowsTheFirstDifferencesWithContext) {
  EXPECT_EQ(diffLines("a\nb\n", "a\nb\n"), "");
  EXPECT_EQ(diffLines("1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nX\n6\n7\n8\n", "e", "a"),
            "--- e\n+++ a\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n");
  EXPECT_EQ(diffLines("a\nb\n", "a\nb\nc\n", "e", "a"),
            "--- e\n+++ a\n@@ -1,2 +1,3 @@\n a\n b\n+c\n");
  EXPECT_EQ(diffLines("a\nb\nc\n", "a\nc\n", "e", "a"),
            "--- e\n+++ a\n@@ -1,3 +1,2 @@\n a\n-b\n c\n");
  EXPECT_NE(diffLines("a\n", "a").find("line break at the end"), std::string::npos);

  // Changes far apart make separate hunks; only the first few are shown.
  std::string expected;
  std::string actual;
  for (int i = 0; i < 100; ++i) {
    expected += std::to_string(i) + "\n";
    actual += (i % 10 == 5 ? "x" : std::to_string(i)) + "\n";
  }
  const auto diff = diffLines(expected, actual);
  EXPECT_NE(diff.find("@@ -3,7 +3,7 @@"), std::string::npos) << diff;
  EXPECT_NE(diff.find("@@ -13,7 +13,7 @@"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("@@ -43,"), std::string::npos) << diff;
  EXPECT_NE(diff.find("… (more differences)"), std::string::npos) << diff;
}

}  // namespace
}  // namespace velto::sim::scenario
