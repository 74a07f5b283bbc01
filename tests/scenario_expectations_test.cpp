// The stronger expectations: the same line, the next line, a count and a pattern, each held
// against a real run, with what they say when they do not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

// The opening lines every case below plays first: the app launches in the foreground.
const std::string kOpen = "open app\n";

// Each row plays a few expectations after the shared opening and compares only the exit code, 0
// when all of them hold and 1 when one does not. Together the rows fix how the match moves: `same`
// looks at the matched line and leaves the match there, `next` looks only at the line after it and
// moves there, and `count` and `matching` start after it.
TEST(ScenarioExpectations, SameNextCountAndPatternHoldOrFail) {
  struct Case {
    std::string name;
    std::string text;
    // A failed expectation ends in 1, so a row that wants 1 proves the expectation can fail,
    // beside a similar row where it holds.
    int exitCode;
  };
  // The `count` rows rest on one launch tracing didFinishLaunchingWithOptions twice. From the
  // start of the trace the count is 2, so 3 and 1 both fail. Once a plain `expect` has taken the
  // first of them, one is left, and `count 1` holds.
  const std::vector<Case> cases{
      {"same: the matched line holds both", "expect makeWindow\nexpect same frame=0,0,390,844\n",
       0},
      {"same: another line holds it, not the matched one",
       "expect makeWindow\nexpect same maxGroups=1\n", 1},
      {"same: nothing matched yet", "expect same launch app\n", 1},
      {"same: the match stays, so a later expect still finds what follows",
       "expect user opens the app\nexpect same system\nexpect launch app\n", 0},
      {"same: the match does not move back",
       "expect launch app\nexpect same launch\nexpect no user opens the app\n", 0},
      {"next: the line right after the match",
       "expect user opens the app\nexpect next launch app\n", 0},
      {"next: a later line is not the next one",
       "expect user opens the app\nexpect next makeWindow\n", 1},
      {"next: at the start, the first line", "expect next user opens the app\n", 0},
      {"next: moves the match",
       "expect launch app\nexpect next didFinishLaunching\nexpect next "
       "makeWindow\n",
       0},
      {"count: exactly as many", "expect count 2 didFinishLaunchingWithOptions\n", 0},
      {"count: fewer", "expect count 3 didFinishLaunchingWithOptions\n", 1},
      {"count: more", "expect count 1 didFinishLaunchingWithOptions\n", 1},
      {"count: the last one becomes the match",
       "expect count 2 didFinishLaunchingWithOptions\nexpect next window shows\n", 0},
      {"count: only since the last match",
       "expect didFinishLaunchingWithOptions\nexpect count 1 didFinishLaunchingWithOptions\n", 0},
      {"matching: a pattern", "expect matching frame=[0-9,]+$\n", 0},
      {"matching: anchored to the line", "expect matching ^00:00\\.000  system\n", 0},
      {"matching: no line matches", "expect matching frame=[a-z]+$\n", 1},
      {"matching: in order, never the same line twice",
       "expect matching makeWindow\nexpect matching makeWindow\n", 1},
  };
  for (const auto& c : cases) {
    // Every row gets a run of its own, so the match starts again at the beginning of the trace and
    // no row depends on the one before.
    const auto result = runScenario(kOpen + c.text, "t.scenario", appOptions());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors;
  }
}

// Both notes repeat the very text that the expectation after them looks for. Were the second one
// taken for a trace line, the count would be 3 and not 2, and the run would fail.
TEST(ScenarioExpectations, NotesAreNeverMatched) {
  // A note between the match and the next line is skipped, and is not counted.
  const auto result = runScenario(
      "open app\nexpect user opens the app\nsay launch app\nexpect next launch app\n"
      "say didFinishLaunchingWithOptions\nexpect count 2 didFinishLaunchingWithOptions\n",
      "t.scenario", appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors;
}

// The texts are complete scenarios here, without the shared opening, so the line numbers in the
// messages can be read straight off the table: an expectation on the third line is reported as
// `t.scenario:3:`.
TEST(ScenarioExpectations, BrokenOnesSayWhatTheyFound) {
  struct Case {
    std::string text;
    // Fragments looked for one by one, in no set order. The wording between them may change
    // without breaking the test.
    std::vector<std::string> said;
  };
  // The last two rows never open the app. They cover the state before any match, where `same` has
  // no line to look at and `next` has none to wait for after the start of the trace.
  const std::vector<Case> cases{
      {"open app\nexpect makeWindow\nexpect same maxGroups=1\n",
       {"t.scenario:3: expectation not met: expect same maxGroups=1",
        "the line matched before does not contain \"maxGroups=1\"", "ui     →  makeWindow"}},
      {"open app\nexpect user opens the app\nexpect next makeWindow\n",
       {"t.scenario:3:",
        "the line after the line matched before (00:00.000  system •  user opens "
        "the app) does not contain \"makeWindow\"",
        "system •  launch app"}},
      {"open app\nexpect count 3 didFinishLaunchingWithOptions\n",
       {"t.scenario:2:",
        "2 lines after the start of the trace contain "
        "\"didFinishLaunchingWithOptions\", not 3"}},
      {"open app\nexpect matching frame=[a-z]+$\n",
       {"t.scenario:2:", "no line in the trace matches \"frame=[a-z]+$\""}},
      {"expect same x\n", {"t.scenario:1:", "no expectation has matched a line yet"}},
      {"expect next x\n", {"t.scenario:1:", "no line follows the start of the trace yet"}},
  };
  for (const auto& c : cases) {
    const auto result = runScenario(c.text, "t.scenario", appOptions());
    EXPECT_EQ(result.exitCode, 1) << c.text;
    for (const auto& part : c.said) {
      EXPECT_NE(result.errors.find(part), std::string::npos) << part << "\n" << result.errors;
    }
  }
}

// These scenarios are only parsed, never played: a wrong argument is found before anything runs,
// and is reported with the file name and line number.
TEST(ScenarioExpectations, BadArgumentsAreErrorsOfTheirLine) {
  struct Case {
    std::string text;
    // The beginning of the error. What follows it is left open, such as the reason that comes
    // after a bad pattern.
    std::string error;
  };
  const std::vector<Case> cases{
      {"expect matching a(b", "t.scenario:1: bad pattern 'a(b': "},
      {"expect matching [z-a]", "t.scenario:1: bad pattern '[z-a]': "},
      {"expect matching", "t.scenario:1: 'expect matching' needs a pattern"},
      {"expect count 0 x", "t.scenario:1: 'expect count' needs a whole number from 1 on"},
      {"expect count two x", "t.scenario:1: 'expect count' needs a whole number from 1 on"},
      {"expect count 2", "t.scenario:1: 'expect count' needs the text of a trace line"},
      {"expect same", "t.scenario:1: 'expect same' needs the text"},
      {"expect next", "t.scenario:1: 'expect next' needs the text"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text, "t.scenario", appProfile());
    // One bad line must give one error, not a chain of them. This has to stop the test when it
    // fails, because front() on an empty list is undefined.
    ASSERT_EQ(parsed.errors.size(), 1U) << c.text;
    // Cutting the message to the length of the expected text compares just its beginning. A
    // message shorter than that stays whole and so compares unequal.
    EXPECT_EQ(parsed.errors.front().text().substr(0, c.error.size()), c.error) << c.text;
  }
  // The zero case points at the expectation that says none.
  EXPECT_NE(parse("expect count 0 x", "t", appProfile()).errors.front().message.find("expect no"),
            std::string::npos);
}

// Without the quotes, `next` would be read as the keyword and only the rest would be the text.
TEST(ScenarioExpectations, QuotedTextIsTheTextNotAKeyword) {
  // A text that starts with one of the expectation words is quoted, as with `no`.
  const auto command = parsedLine("expect \"next load will fail\"");
  EXPECT_EQ(command.name(), "expect");
  // The quotes mark the text and are not part of it, so they must be gone here.
  EXPECT_EQ(command.text, "next load will fail");
}

}  // namespace
}  // namespace velto::sim::scenario
