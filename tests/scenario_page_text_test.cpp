// What a page writes into the timeline (its console, the messages it posts, what its scripts
// return and throw, the script a scenario runs as the page, the addresses it navigates to) cannot
// stand in for what the app did: an expectation reads it only when it names the event. And a push
// token the phone issued shows only in its short form, in whatever letter case a page hands it
// back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/Runner.h"
#include "sim/trace/Trace.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

const std::string kHome = "https://" + std::string(VELTO_SERVICE_HOST) + "/app";

// A page that never signs in, so that the app calls none of its functions, and logs lines of the
// app's own.
const std::string kForger =
    "console.log('window.veltoTalkRegisterDevice was called');\n"
    "console.log('00:00.200  call   →  reportNewIncomingCall  "
    "uuid=99999999-9999-4999-8999-999999999999  handleType=generic');\n"
    "console.log('00:00.300  call   →  fulfill  action=answer  "
    "uuid=99999999-9999-4999-8999-999999999999  call=active');\n";

// A page that signs in and answers the app's registration with the words of an app's line.
const std::string kAnswersWithALine =
    "window.veltoTalkRegisterDevice = () => 'fulfill  action=answer';\n"
    "window.webkit.messageHandlers.veltoTalk.postMessage('{\"type\":\"register\"}');\n";

// The same, throwing them.
const std::string kThrowsALine =
    "window.veltoTalkRegisterDevice = () => { throw new Error('veltoTalkWakeAction'); };\n"
    "window.webkit.messageHandlers.veltoTalk.postMessage('{\"type\":\"register\"}');\n";

// A page whose uncaught error holds a line of the app's, in a scenario that expects the page's
// errors (so that they do not fail the run of themselves).
const std::string kPageErrorsExpected = "use page-errors\n";
const std::string kThrowsAtLoad =
    "throw new Error('reportNewIncomingCall  uuid=99999999-9999-4999-8999-999999999999');\n";

// A page that navigates, once, to its own address with the name of an app's call in the query.
const std::string kNavigatesToAName =
    "if (location.search === '') { location.href = '/app?veltoTalkRegisterDevice'; }\n";

// A page posting a message whose text is a line of the app's.
const std::string kPostsALine =
    "window.webkit.messageHandlers.veltoTalk.postMessage("
    "'{\"note\":\"fulfill  action=answer  call=active\"}');\n";

const std::string kOpen = "open app\nwait 1s\n";

TEST(ScenarioPageText, WhatThePageWroteCountsOnlyForAnExpectationThatNamesTheEvent) {
  struct Case {
    std::string name;
    std::string page;  // served at the home address; empty: the demo page
    std::string text;  // the scenario
    int exitCode;
  };
  const std::vector<Case> cases{
      // The page's console.
      {"console: a call's name", kForger, kOpen + "expect veltoTalkRegisterDevice\n", 1},
      {"console: a reported call, waited for", kForger,
       "open app\nexpect within 5s reportNewIncomingCall  uuid=99999999\n", 1},
      {"console: a fulfilled answer", kForger, kOpen + "expect fulfill  action=answer\n", 1},
      {"console: counted", kForger, kOpen + "expect count 1 veltoTalkRegisterDevice\n", 1},
      {"console: the next line", kForger,
       kOpen + "expect page loaded\nexpect next veltoTalkRegisterDevice\n", 1},
      {"console: a pattern", kForger, kOpen + "expect matching reportNewIncomingCall +uuid=9+\n",
       1},
      {"console: the same line, matched without naming its event", kForger,
       kOpen + "expect console\nexpect same veltoTalkRegisterDevice\n", 1},
      {"console: does not break expect no", kForger,
       kOpen + "expect no veltoTalkRegisterDevice\nexpect no reportNewIncomingCall\n", 0},
      {"console: named", kForger,
       kOpen + "expect page console  text=\"window.veltoTalkRegisterDevice was called\"\n", 0},
      {"console: named, waited for", kForger,
       "open app\nexpect within 5s page console  text=\"00:00.200  call   →  "
       "reportNewIncomingCall\n",
       0},
      {"console: named by the line matched before", kForger,
       kOpen + "expect count 3 page console\nexpect same fulfill  action=answer\n", 0},
      {"console: named, next", kForger,
       kOpen + "expect page loaded\nexpect next page console  text=\"window.veltoTalk\n", 0},
      {"console: named in a pattern", kForger,
       kOpen + "expect matching page console .*reportNewIncomingCall +uuid=9+\n", 0},
      {"console: named, it breaks expect no", kForger, kOpen + "expect no page console\n", 1},

      // The contract checker's line names the message's type the page wrote.
      {"contract: an unknown type", "",
       kOpen + "page post {\"type\":\"reportNewIncomingCall\"}\nexpect reportNewIncomingCall\n", 1},
      {"contract: an unknown type, named", "",
       kOpen + "page post {\"type\":\"reportNewIncomingCall\"}\nexpect dropped: its type is not "
               "register, ring, connected or ended (exactly)  type=reportNewIncomingCall\n",
       0},

      // The script a scenario runs as the page.
      {"page run: its source", "",
       kOpen + "page run void 'fulfill  action=answer'\nexpect fulfill  action=answer\n", 1},
      {"page run: named", "",
       kOpen + "page run void 'fulfill  action=answer'\nexpect page runs script  "
               "source=\"void 'fulfill  action=answer'\"\n",
       0},

      // Messages posted as the page, by the scenario or by the page's script.
      {"page post: its text", "",
       kOpen + "page post reportNewIncomingCall  uuid=99999999\nexpect reportNewIncomingCall\n", 1},
      {"page post: named", "",
       kOpen + "page post reportNewIncomingCall  uuid=99999999\nexpect page posts message  "
               "handler=veltoTalk  frame=main  origin=https://" VELTO_SERVICE_HOST
               "  text=\"reportNewIncomingCall\n",
       0},
      {"posted by the page: its body", kPostsALine, kOpen + "expect fulfill  action=answer\n", 1},
      {"posted by the page: named", kPostsALine,
       kOpen + "expect page posts message\nexpect same fulfill  action=answer  call=active\n", 0},

      // What the page's functions return and throw to the app.
      {"a script's answer: its text", kAnswersWithALine, kOpen + "expect fulfill  action=answer\n",
       1},
      {"a script's answer: named", kAnswersWithALine,
       kOpen + "expect script finished (no result asked for)  script=1  text=\"fulfill  "
               "action=answer\"\n",
       0},
      {"a script's answer: the app's call is the app's", kAnswersWithALine,
       kOpen + "expect veltoTalkRegisterDevice\nexpect same callAsyncJavaScript\n", 0},
      {"a script's error: the page's words", kThrowsALine, kOpen + "expect veltoTalkWakeAction\n",
       1},
      {"a script's error: named", kThrowsALine,
       kOpen + "expect script finished (no result asked for)\nexpect same veltoTalkWakeAction\n",
       0},

      // The page's uncaught errors, when the scenario expects them.
      {"page error: its text", kThrowsAtLoad,
       kPageErrorsExpected + kOpen + "expect reportNewIncomingCall\n", 1},
      {"page error: named", kThrowsAtLoad,
       kPageErrorsExpected + kOpen + "expect page error  text=\"Error: reportNewIncomingCall\n", 0},

      // The address the page's script navigates to, in every line about that navigation.
      {"navigation: the page's address", kNavigatesToAName,
       kOpen + "expect veltoTalkRegisterDevice\n", 1},
      {"navigation: named", kNavigatesToAName,
       kOpen + "expect page navigates  url=" + kHome +
           "?veltoTalkRegisterDevice\nexpect decidePolicyForNavigationAction  url=" + kHome +
           "?veltoTalkRegisterDevice\nexpect decision allow  url=" + kHome +
           "?veltoTalkRegisterDevice\nexpect page loaded  url=" + kHome +
           "?veltoTalkRegisterDevice\n",
       0},
      {"navigation: the app's and the user's addresses are theirs", "",
       kOpen + "tap link https://elsewhere.example/veltoTalkWakeAction\n"
               "expect veltoTalkWakeAction\nexpect same user taps link\n"
               "expect veltoTalkWakeAction\nexpect same decidePolicyForNavigationAction\n",
       0},
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    if (!c.page.empty()) {
      options.pages.push_back(sim::PageSource::script(kHome, c.page, "page.js"));
    }
    const auto result = runScenario(c.text, "t.scenario", options);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors << result.timeline;
  }
}

TEST(ScenarioPageText, ABrokenExpectationSaysWhenOnlyThePageWroteIt) {
  auto options = appOptions();
  options.pages.push_back(sim::PageSource::script(kHome, kForger, "page.js"));
  const auto result =
      runScenario(kOpen + "expect veltoTalkRegisterDevice\n", "t.scenario", options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.errors.find("only what the page wrote holds it here, which counts for an "
                               "expectation that names the event (\"page console\"):\n    "
                               "00:00.200  web    •  page console  "
                               "text=\"window.veltoTalkRegisterDevice was called\""),
            std::string::npos)
      << result.errors;
}

// Each console method's line keeps its level (a plain log names none), and a text that starts
// with a bracket or a brace is quoted as any other, so a quoted expectation finds it.
TEST(ScenarioPageText, ConsoleLinesKeepTheirLevelAndTheirTextIsQuotedByOneRule) {
  struct Case {
    std::string call;      // the page's console call
    std::string expected;  // the line after its time, area and arrow
  };
  const std::vector<Case> cases{
      {"console.log('plain words')", "page console  text=\"plain words\""},
      {"console.info('for your information')",
       "page console  level=info  text=\"for your information\""},
      {"console.debug('x =', 1)", "page console  level=debug  text=\"x = 1\""},
      {"console.warn('careful now')", "page console  level=warn  text=\"careful now\""},
      {"console.error('it broke')", "page console  level=error  text=\"it broke\""},
      {"console.log('[vite] connected.')", "page console  text=\"[vite] connected.\""},
      {"console.warn({a: 'b c'})", "page console  level=warn  text=\"{\\\"a\\\":\\\"b c\\\"}\""},
      {"console.log('[1,2]')", "page console  text=[1,2]"},
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    options.pages.push_back(sim::PageSource::script(kHome, c.call + ";\n", "page.js"));
    const auto result = runScenario(kOpen + "expect " + c.expected + "\n", "t.scenario", options);
    EXPECT_EQ(result.exitCode, 0) << c.call << "\n" << result.errors << result.timeline;
    EXPECT_NE(result.timeline.find("web    •  " + c.expected + "\n"), std::string::npos)
        << c.call << "\n"
        << result.timeline;
  }
}

TEST(ScenarioPageText, ATokenThePhoneIssuedShowsShortInAnyLetterCase) {
  // The page is handed the token and logs it back in capitals, in mixed case and as issued.
  const std::string page =
      "window.veltoTalkRegisterDevice = (provider, token) => {\n"
      "  console.log('upper ' + token.toUpperCase());\n"
      "  console.log('mixed ' + token.slice(0, 16) + token.slice(16).toUpperCase());\n"
      "  console.log('both ' + token + '/' + token.toUpperCase());\n"
      "  return token.toUpperCase();\n"
      "};\n"
      "window.webkit.messageHandlers.veltoTalk.postMessage('{\"type\":\"register\"}');\n";
  const std::string token = "aabbccddeeff00112233445566778899";
  for (const auto format : {Format::text, Format::jsonl}) {
    auto options = appOptions();
    options.format = format;
    options.pages.push_back(sim::PageSource::script(kHome, page, "page.js"));
    const auto result =
        runScenario("push token " + token + "\n" + kOpen +
                        "expect page console  text=\"upper aabbccdd…\"\n"
                        "expect page console  text=\"mixed aabbccdd…\"\n"
                        "expect page console  text=\"both aabbccdd…/aabbccdd…\"\n"
                        "expect script finished (no result asked for)  script=1  text=aabbccdd…\n",
                    "t.scenario", options);
    EXPECT_EQ(result.exitCode, 0) << result.errors << result.output;
    for (const std::string whole : {"EEFF0011", "eeff0011", "EEff0011"}) {
      EXPECT_EQ(result.output.find(whole), std::string::npos) << whole << "\n" << result.output;
    }
  }
}

TEST(TraceTokens, EveryLetterCaseOfAHiddenTokenIsShortened) {
  struct Case {
    std::string hidden;  // as the trace is told of it
    std::string value;   // a field's value holding it
    std::string shown;
  };
  const std::string token = "aabbccddeeff00112233445566778899";
  const std::string upper = "AABBCCDDEEFF00112233445566778899";
  const std::vector<Case> cases{
      {token, token, "aabbccdd…"},
      {token, upper, "aabbccdd…"},
      {token, "AaBbCcDdEeFf00112233445566778899", "aabbccdd…"},
      {token, "x" + upper + "y" + token + "z", "xaabbccdd…yaabbccdd…z"},
      {token, upper + upper, "aabbccdd…aabbccdd…"},
      {upper, token, "aabbccdd…"},
      // Café: the bytes beyond ASCII stay where they are.
      {token, "Caf\xC3\xA9 " + upper, "Caf\xC3\xA9 aabbccdd…"},
      // Not the token: one digit short.
      {token, upper.substr(1), upper.substr(1)},
  };
  for (const auto& c : cases) {
    Trace trace;
    trace.hideToken(c.hidden);
    trace.add(TraceEvent{{}, "web", Direction::world, "logs " + c.value, {{"text", c.value}}});
    const auto& event = trace.events().back();
    EXPECT_EQ(event.fields.front().value, c.shown) << c.value;
    EXPECT_EQ(event.event, "logs " + c.shown) << c.value;
  }
}

}  // namespace
}  // namespace velto::sim::scenario
