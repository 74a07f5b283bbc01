// Expectations that wait in every form, read in any order, take blanks loosely and name a line
// that held their text too early; a misspelt form is an error of its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

// Plays short scenarios and checks how `expect` lines read the timeline, both when they hold and
// when they fail. The tests that need just an exit code hand tables of rows to one shared helper;
// those that check error text run or parse their rows themselves. The exit codes keep three
// outcomes apart: 0 when the expectations hold, 1 when one is not met while playing, 2 when the
// scenario does not parse. Line numbers in expected errors depend on whether a test puts `open
// app` in front of its text.
struct RunCase {
  std::string name;
  std::string text;  // played after `open app`
  int exitCode;
};

// EXPECT lets the loop go on after a failed row, so one run reports every broken row; the name and
// the run's errors are printed because an exit code alone would not tell which row it was.
void play(const std::vector<RunCase>& cases, const RunOptions& options) {
  for (const auto& c : cases) {
    const auto result = runScenario("open app\n" + c.text, "t.scenario", options);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors;
  }
}

// Waiting turns around for `no`: the other forms fail when their time runs out, while `no` holds
// exactly then and fails when the line comes. `count 1` passes and `count 2` fails on the same
// text because one such line arrives within the 10 seconds.
TEST(ScenarioExpectForms, EveryFormWaitsWithWithin) {
  play(
      {
          {"matching is a pattern, not text",
           "expect within 10s matching page loaded +url=https://\n", 0},
          {"matching that never comes", "expect within 2s matching page loaded +url=ftp:\n", 1},
          {"count waits for the number", "expect within 10s count 1 page loaded\n", 0},
          {"count of more than come", "expect within 10s count 2 page loaded\n", 1},
          {"anywhere reads before the match",
           "expect within 10s page loaded\nexpect within 1s anywhere launch app\n", 0},
          {"next after the match", "expect launch app\nexpect within 1s next didFinishLaunching\n",
           0},
          {"no fails when the line comes", "expect within 10s no page loaded\n", 1},
          {"no holds when the time passes without it", "expect within 2s no a text no line holds\n",
           0},
      },
      appOptions());
}

// `launch app` comes before `makeWindow` in the trace, so a plain `expect` could not find it from
// there. The row with `same ui` shows that the match has not moved: `same` reads the matched line
// again, and the `launch app` line holds no `ui`.
TEST(ScenarioExpectForms, AnywhereReadsEveryLineAndLeavesTheMatch) {
  play(
      {
          {"out of order", "expect makeWindow\nexpect anywhere launch app\n", 0},
          {"the match stays", "expect makeWindow\nexpect anywhere launch app\nexpect same ui\n", 0},
          {"no line at all", "expect anywhere a text no line holds\n", 1},
          {"notes are not read", "say a note\nexpect anywhere a note\n", 1},
      },
      appOptions());
}

// A run of blanks in the expectation matches a run of another length, but never an empty one:
// `system•` fails because the line has a blank before the dot. Quotes keep blanks at the ends, and
// these must be met too, so `" 00:00.000"` fails at the start of a line and `"launch app "` at its
// end.
TEST(ScenarioExpectForms, BlanksMatchAnyRunOfBlanksUnlessStrict) {
  // The trace writes "00:00.000  system •  launch app": two spaces between fields.
  const std::vector<RunCase> loose{
      {"one space for two", "expect system • launch app\n", 0},
      {"more blanks than the line", "expect system   •\tlaunch    app\n", 0},
      {"next and no take them too",
       "expect user opens the app\nexpect next system • launch app\nexpect no system • launch\n",
       0},
      {"a blank still needs one in the line", "expect system•  launch app\n", 1},
      {"the words still count", "expect system launch app\n", 1},
      {"quoted leading blanks need blanks before", "expect \"  launch app\"\n", 0},
      {"quoted leading blanks are not the line's start", "expect \" 00:00.000\"\n", 1},
      {"a trailing blank needs one after", "expect \"launch app \"\n", 1},
  };
  play(loose, appOptions());
  auto strict = appOptions();
  // With this set, the count of blanks matters: the single blank after the dot, which passed
  // above, now fails against the two in the trace.
  strict.strictWhitespace = true;
  play(
      {
          {"one space for two", "expect system • launch app\n", 1},
          {"the same blanks", "expect system •  launch app\n", 0},
      },
      strict);
}

TEST(ScenarioExpectForms, AFailureNamesTheLineThatCameTooEarly) {
  struct Case {
    std::string text;
    std::vector<std::string> said;
    // Empty means that nothing is forbidden.
    std::string notSaid;
  };
  const std::vector<Case> cases{
      {"expect makeWindow\nexpect launch app\n",
       {"t.scenario:3: expectation not met: expect launch app", "it appeared earlier, at 00:00.000",
        "    00:00.000  system •  launch app\n"},
       ""},
      {"expect makeWindow\nexpect count 1 launch app\n", {"it appeared earlier, at 00:00.000"}, ""},
      {"expect makeWindow\nexpect a text no line holds\n", {"no line after"}, "appeared earlier"},
  };
  for (const auto& c : cases) {
    const auto result = runScenario("open app\n" + c.text, "t.scenario", appOptions());
    EXPECT_EQ(result.exitCode, 1) << c.text;
    for (const auto& part : c.said) {
      EXPECT_NE(result.errors.find(part), std::string::npos) << part << "\n" << result.errors;
    }
    // Searching for an empty string succeeds at position 0, so without this guard the check below
    // would fail for each row that forbids nothing.
    if (!c.notSaid.empty()) {
      EXPECT_EQ(result.errors.find(c.notSaid), std::string::npos) << result.errors;
    }
  }
}

TEST(ScenarioExpectForms, AFormThatDoesNotParseIsAnErrorOfItsLine) {
  struct Case {
    std::string text;
    std::string error;  // the start of the line's error; empty: it parses
  };
  const std::vector<Case> cases{
      {"expect withn 5s x",
       "t.scenario:1: unknown expectation 'withn'; did you mean 'expect within'?"},
      {"expect wihtin 500ms x", "t.scenario:1: unknown expectation 'wihtin'"},
      {"expect cuont 2 x",
       "t.scenario:1: unknown expectation 'cuont'; did you mean 'expect count'?"},
      {"expect matchng a+", "t.scenario:1: unknown expectation 'matchng'"},
      {"expect within 5s matchng a+", "t.scenario:1: unknown expectation 'matchng'"},
      {"expect within 5s count 0 x", "t.scenario:1: 'expect count' needs a whole number from 1 on"},
      {"expect within 5s matching a(b", "t.scenario:1: bad pattern 'a(b': "},
      {"expect within 5s within 1s x", "t.scenario:1: 'expect within' takes one duration"},
      {"expect within 5s anywhere", "t.scenario:1: 'expect within 5s anywhere' needs the text"},
      {"expect anywhere", "t.scenario:1: 'expect anywhere' needs the text"},
      // Texts that merely start near a form word stay texts.
      {"expect withn the page", ""},
      {"expect count=2", ""},
      {"expect \"withn 5s x\"", ""},
      {"expect name=x", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text, "t.scenario", appProfile());
    if (c.error.empty()) {
      // The streamed message is evaluated only if the check fails, so `front()` is not called on
      // the empty error list of a row that parsed.
      EXPECT_TRUE(parsed.ok()) << c.text << "\n" << parsed.errors.front().text();
      continue;
    }
    // ASSERT, not EXPECT, because `front()` below needs an element. It also holds the parser to
    // one error for one mistake.
    ASSERT_EQ(parsed.errors.size(), 1U) << c.text;
    // Only the start is compared, which leaves the end of a message free, such as the reason that
    // follows `bad pattern 'a(b': `.
    EXPECT_EQ(parsed.errors.front().text().substr(0, c.error.size()), c.error)
        << c.text << "\n"
        << parsed.errors.front().text();
  }
}

// The whole file is checked before anything plays, though its lines are parsed again as they
// play: a bad last line costs no half-run.
TEST(ScenarioExpectForms, AScenarioIsCheckedWholeBeforeItPlays) {
  const auto result =
      runScenario("open app\nwait 1s\nexpect withn 5s x\n", "t.scenario", appOptions());
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.timeline, "");
  EXPECT_NE(result.errors.find("t.scenario:3: unknown expectation 'withn'"), std::string::npos)
      << result.errors;
  // Played, each line is the command it was when checked.
  const auto parsed = parse("open app\n\n# a note\nwait 2s\nexpect within 1s count 1 launch app\n",
                            "t.scenario", appProfile());
  ASSERT_TRUE(parsed.ok());
  const auto commands = parsed.script.commands();
  ASSERT_EQ(commands.size(), 3U);
  EXPECT_EQ(commands[1].line, 4);
  EXPECT_EQ(commands[2].name(), "expect within");
  // A waiting expectation keeps `expect within` as its name and carries the form nested in it
  // separately, here `count` with its number.
  EXPECT_EQ(commands[2].form, ExpectForm::count);
  EXPECT_EQ(commands[2].count, 1U);
  EXPECT_EQ(runScript(parsed.script, appOptions()).exitCode, 0);
}

}  // namespace
}  // namespace velto::sim::scenario
