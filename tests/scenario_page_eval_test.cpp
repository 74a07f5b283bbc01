// The tool's look at the page shown: `page eval` traces an expression's value or exception, and
// `expect within D page EXPR` waits, on the phone's time, until an expression of the page holds.
// Neither is the app's: no script number, no page error, no contract line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scenario/Runner.h"
#include "sim/web/PageSource.h"
#include "sim/web/PageValue.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

const std::string kHome = "https://" + std::string(VELTO_SERVICE_HOST) + "/app";

// A page that connects two seconds after it loads (it loads at 00:00.200).
const std::string kConnectsLater =
    "window.state = 'connecting';\n"
    "setTimeout(() => { window.state = 'connected'; }, 2000);\n"
    "console.log('waiting');\n";

struct Case {
  std::string name;
  std::string scenario;
  int exitCode;
  std::string inTimeline;  // a text the timeline holds; empty: none looked for
  std::string inErrors;    // a text the run's errors hold; empty: none looked for
};

void play(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto options = appOptions();
    options.pages.push_back(sim::PageSource::script(kHome, kConnectsLater, "page.js"));
    const auto result = runScenario(c.scenario, "t.scenario", options);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors << result.timeline;
    EXPECT_NE(result.timeline.find(c.inTimeline), std::string::npos)
        << c.name << ": no \"" << c.inTimeline << "\" in\n"
        << result.timeline;
    EXPECT_NE(result.errors.find(c.inErrors), std::string::npos)
        << c.name << ": no \"" << c.inErrors << "\" in\n"
        << result.errors;
    // The tool's look is never the page's own error.
    EXPECT_EQ(result.timeline.find("page error"), std::string::npos) << c.name;
  }
}

TEST(ScenarioPageEval, ExpectWithinPageWaitsForTheExpression) {
  const std::string open = "open app\nexpect within 5s page loaded\n";
  play({
      {"truthy now: no time passes",
       open + "expect within 5s page window.state === 'connecting'\n"
              "page eval window.state\n",
       0, "00:00.200  web    •  page value  expr=window.state  value=connecting", ""},
      {"truthy later, after the page's timer",
       open + "expect within 5s page window.state === "
              "'connected'\npage eval window.state\n",
       0, "00:02.200  web    •  page value  expr=window.state  value=connected", ""},
      {"truthy later, but later than the wait",
       open + "expect within 1s page window.state === 'connected'\n", 1, "",
       "t.scenario:3: expectation not met: expect within 1s page window.state === 'connected'\n"
       "  the page expression was not truthy within 1.000s; its last value: false"},
      {"never: the last value is named", open + "expect within 3s page window.state === 'gone'\n",
       1, "", "was not truthy within 3.000s; its last value: false"},
      {"never: a value that is not a Boolean",
       open + "expect within 3s page window.state.indexOf('z') + 1\n", 1, "",
       "was not truthy within 3.000s; its last value: 0"},
      {"throws: the exception is named, once the time is up",
       open + "expect within 2s page window.missing.field\n", 1, "",
       "was not truthy within 2.000s; it threw: TypeError: undefined is not an object"},
      {"a syntax error fails at once", open + "expect within 1m page (\nsay after\n", 1, "",
       "the page expression cannot be read; it threw: SyntaxError"},
      {"no page loaded yet", "expect within 1s page true\n", 1, "",
       "could not be evaluated: no page is loaded"},
      // A trace text after `page` stays a trace expectation.
      {"trace: page loaded", "open app\nexpect within 5s page loaded  url=" + kHome + "\n", 0, "",
       ""},
      {"trace: page console, its blanks loose",
       "open app\nexpect within 5s page   console  text=waiting\n", 0, "", ""},
      {"trace: page value, the tool's own line",
       open + "page eval 6 * 7\nexpect within 1s page value  expr=\"6 * 7\"  value=42\n", 0, "",
       ""},
      {"trace: a text that no line holds", open + "expect within 1s page error  text=nothing\n", 1,
       "", "no line after the line matched before"},
      // A name that is only the start of a word is an expression.
      {"expression: a word that starts with a name", open + "expect within 1s page loadedness\n", 1,
       "", "it threw: ReferenceError: Can't find variable: loadedness"},
      // `page eval` is always an expression, even of an event's words.
      {"page eval: an expression named like an event",
       open + "page eval window.loaded = true\nexpect within 1s page eval loaded\n", 0, "", ""},
  });
}

TEST(ScenarioPageEval, PageEvalTracesTheValueOrTheException) {
  const std::string open = "open app\nexpect within 5s page loaded\n";
  play({
      {"a string", open + "page eval window.state + ' now'\n", 0,
       "page value  expr=\"window.state + ' now'\"  value=\"connecting now\"", ""},
      {"a number", open + "page eval 1 + 1\n", 0, "page value  expr=\"1 + 1\"  value=2", ""},
      {"undefined", open + "page eval window.nothing\n", 0,
       "page value  expr=window.nothing  value=undefined", ""},
      {"an object, as JSON", open + "page eval ({a: [1, 'b']})\n", 0,
       "value=\"{\\\"a\\\":[1,\\\"b\\\"]}\"", ""},
      {"a function", open + "page eval setTimeout\n", 0, "expr=setTimeout  value=function", ""},
      {"an exception: no value, and the run goes on", open + "page eval nothing.here\nsay after\n",
       0, "page value  expr=nothing.here  error=\"ReferenceError: Can't find variable: nothing\"",
       ""},
      {"a syntax error", open + "page eval )\n", 0, "expr=)  error=\"SyntaxError", ""},
      // The expression is one string to the page: no text of it ends the tool's wrapper.
      {"no way out of the wrapper",
       open + "page eval \")); window.broke = 1; ((\"\npage eval window.broke\n", 0,
       "page value  expr=window.broke  value=undefined", ""},
      {"placeholders are expanded", open + "page eval ${now} > 0\n", 0, "value=true", ""},
      {"no page loaded: the run fails", "page eval document.title\n", 1,
       "web    ✗  page value not read  expr=document.title  why=\"no page is loaded\"", ""},
  });
}

// The page's world is the page's own: what its code set is read, what the tool sets its code sees,
// and the app's scripts go on numbered as if nothing had looked.
TEST(ScenarioPageEval, ItIsThePagesWorldAndNotTheAppsScript) {
  auto options = appOptions();
  // The page signs in a second after it loads; the app's registration reads what the tool set.
  options.pages.push_back(sim::PageSource::script(
      kHome,
      "window.veltoTalkRegisterDevice = () => window.answer;\n"
      "setTimeout(() => window.webkit.messageHandlers.veltoTalk.postMessage("
      "'{\"type\":\"register\"}'), 1000);\n",
      "page.js"));
  const auto result = runScenario(
      "open app\nexpect within 5s page loaded\npage eval window.answer = 'from the tool'\n"
      "expect within 5s script finished (no result asked for)\nexpect same script=1  text=\"from "
      "the tool\"\n",
      "t.scenario", options);
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
  const auto at = result.timeline.find("page value  expr=");
  ASSERT_NE(at, std::string::npos) << result.timeline;
  const auto line = result.timeline.substr(at, result.timeline.find('\n', at) - at);
  EXPECT_EQ(line, "page value  expr=\"window.answer = 'from the tool'\"  value=\"from the tool\"");
}

// What a back end hands back is read by one rule: a long value is cut on a character's boundary,
// and an answer the page spoilt (it replaced JSON) is no value at all.
TEST(ScenarioPageEval, TheWrappersAnswerIsReadByOneRule) {
  using Outcome = PageValue::Outcome;
  struct Reading {
    std::string name;
    ToolAnswer answer;
    Outcome outcome;
    std::string text;
    bool holds;
  };
  const std::vector<Reading> cases{
      {"a truthy value", {R"({"truthy":true,"value":"yes"})", ""}, Outcome::value, "yes", true},
      {"a falsy value", {R"({"truthy":false,"value":"0"})", ""}, Outcome::value, "0", false},
      {"an exception", {R"({"thrown":"E: no"})", ""}, Outcome::thrown, "E: no", false},
      {"cut after the limit, not inside a character",
       {R"({"truthy":true,"value":"ab\u00e9\u00e9"})", ""},
       Outcome::value,
       "ab\xc3\xa9…",
       true},
      {"not run: why is kept",
       {std::nullopt, "no page is loaded"},
       Outcome::notRun,
       "no page is loaded",
       false},
      {"a spoilt answer",
       {"[object Object]", ""},
       Outcome::notRun,
       "the page gave no readable answer",
       false},
      {"a value of the wrong kind",
       {R"({"truthy":"yes","value":"x"})", ""},
       Outcome::notRun,
       "the page gave no readable answer",
       false},
  };
  for (const auto& c : cases) {
    const auto value = readToolAnswer(c.answer, 5);
    EXPECT_EQ(value.outcome, c.outcome) << c.name;
    EXPECT_EQ(value.text, c.text) << c.name;
    EXPECT_EQ(value.holds(), c.holds) << c.name;
  }
}

}  // namespace
}  // namespace velto::sim::scenario
