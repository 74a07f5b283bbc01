// A page's uncaught errors fail the run with a line that says where they came from, unless the
// scenario expects them; a `page run` with nothing to run in fails it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/Runner.h"
#include "sim/web/SourceMap.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

// Serves small scripts that go wrong in known places and checks what becomes of the run. One table
// of such scripts feeds two tests: in the first the errors fail the run, and in the second, where
// the scenario declares that it expects them, the same errors are ordinary world lines. A last
// test covers script that could not be run at all, which such a declaration does not excuse.
const std::string kHost = VELTO_SERVICE_HOST;

RunOptions servingAtHome(const std::string& source) {
  auto options = appOptions();
  options.pages.push_back(
      sim::PageSource::script("https://" + kHost + "/app", source, "my-page.js"));
  return options;
}

struct ThrowingPage {
  const char* name;
  const char* source;  // served at the home address
  const char* lines;   // played after the page has loaded
  const char* text;    // of the page error line
};

const std::vector<ThrowingPage>& throwingPages() {
  static const std::vector<ThrowingPage> pages{
      {"a throw at load", "window.ready = true;\nnull.f();", "",
       "TypeError: null is not an object (evaluating 'null.f') (my-page.js:2:5)"},
      {"a syntax error", "window.ready = true;\n\nlet broken = ;", "",
       "SyntaxError: Unexpected token ';' (my-page.js:3)"},
      {"a throw in a timer", "setTimeout(() => {\n  notAFunction();\n}, 200);", "wait 1s\n",
       "ReferenceError: Can't find variable: notAFunction (my-page.js:2:15)"},
      {"a handler the app calls leaves a promise rejected",
       "window.veltoTalkRegisterDevice = () => {\n  Promise.reject(new Error('lost'));\n};\n"
       "webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));",
       "wait 1s\n", "unhandled rejection: Error: lost (my-page.js:2:27)"},
      {"a promise rejected at load", "\n\nPromise.reject(new Error('nope'));", "",
       "unhandled rejection: Error: nope (my-page.js:3:25)"},
      {"a page script that throws", "", "page run null.f()\n",
       "TypeError: null is not an object (evaluating 'null.f') (page-script:1:5)"},
  };
  return pages;
}

TEST(ScenarioPageErrors, AnUncaughtErrorFailsTheRunNamingWhereItCameFrom) {
  for (const auto& page : throwingPages()) {
    // Names the row in any failure below, which would otherwise show only a timeline.
    SCOPED_TRACE(page.name);
    // The wait lets the page load, so errors thrown at load are traced before the row's own lines
    // are played. The row with the timer waits once more, well past its 200 milliseconds.
    const auto result = runScenario(std::string("open app\nwait 1s\n") + page.lines, "e.scenario",
                                    servingAtHome(page.source));
    EXPECT_EQ(result.exitCode, 1) << result.timeline;
    // The marker and the spacing are part of the check: `✗` is what sets this line apart from the
    // one in the next test, which has `•` in the same place.
    const std::string line = std::string("web    ✗  page error  text=\"") + page.text + "\"";
    EXPECT_NE(result.timeline.find(line), std::string::npos) << result.timeline;
    // The line break after the text matters, since it shows that the summary ends there and adds
    // nothing to the page's message.
    EXPECT_NE(result.errors.find(std::string("e.scenario: the run failed: page error  text=\"") +
                                 page.text + "\"\n"),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find(line), std::string::npos) << result.errors;
  }
}

// The first error ends the run where it happens: what it kept from happening is not waited for,
// and it is named before anything else the run reports.
TEST(ScenarioPageErrors, TheFirstErrorStopsTheRunAtOnceAndIsNamedFirst) {
  // The page throws 0.2 s in, instead of registering.
  const std::string page =
      "setTimeout(() => {\n  notAFunction();\n  webkit.messageHandlers.veltoTalk.postMessage("
      "JSON.stringify({type: 'register'}));\n}, 200);";
  const std::string error =
      "e.scenario: the run failed: page error  text=\"ReferenceError: Can't find variable: "
      "notAFunction (my-page.js:2:15)\"";
  struct Case {
    const char* name;
    const char* lines;
    int stoppedAt;  // the line the run stopped at
  };
  const Case cases[] = {
      {"an expectation waiting for what the error prevented",
       "open app\nexpect within 30s veltoTalkRegisterDevice\nsay not reached\n", 2},
      {"a wait, then an expectation it would fail",
       "open app\nwait 10s\nexpect veltoTalkRegisterDevice\n", 2},
      {"a second error", "open app\nwait 1s\npage run null.f()\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runScenario(c.lines, "e.scenario", servingAtHome(page));
    EXPECT_EQ(result.exitCode, 1) << result.timeline;
    EXPECT_TRUE(result.errors.starts_with(error)) << result.errors;
    EXPECT_NE(
        result.errors.find(fmt::format(
            "e.scenario: the run stopped at line {}; the rest was not played\n", c.stoppedAt)),
        std::string::npos)
        << result.errors;
    EXPECT_EQ(result.errors.find("expectation not met"), std::string::npos) << result.errors;
    EXPECT_EQ(result.errors.find("page-script"), std::string::npos) << result.errors;
    // Nothing after the error's moment: the phone's time stopped there.
    std::size_t at = 0;
    for (auto end = result.timeline.find('\n'); end != std::string::npos;
         at = end + 1, end = result.timeline.find('\n', at)) {
      const auto line = result.timeline.substr(at, end - at);
      if (line.size() > 9 && line[2] == ':' && line[5] == '.') {
        EXPECT_LT(line.substr(0, 9), "00:00.500") << line;
      }
    }
  }
}

// Bundled code's error names the place it was written at, through the source map its file names
// beside it; without a map that can be read it names the bundle.
TEST(ScenarioPageErrors, ABundlesErrorIsMappedThroughTheSourceMapBesideIt) {
  // One line; the call that throws starts at column 47, which the map says is app.ts 10:5.
  const std::string code =
      "window.ready = true; setTimeout(function () { notAFunction(); }, 200);\n";
  const std::string map = R"({"version":3,"sources":["src/app.ts"],"mappings":"AAAA,8CASI"})";
  struct Case {
    const char* name;
    std::string comment;
    std::string map;  // written as bundle.js.map when not empty
    const char* place;
  };
  const Case cases[] = {
      {"a map beside the bundle", "//# sourceMappingURL=bundle.js.map\n", map, "src/app.ts:10:5"},
      {"no comment", "", map, "bundle.js:1:59"},
      {"a map that is not there", "//# sourceMappingURL=bundle.js.map\n", "", "bundle.js:1:59"},
      {"a map that does not decode", "//# sourceMappingURL=bundle.js.map\n", "{\"version\":3}",
       "bundle.js:1:59"},
      {"a map by address", "//# sourceMappingURL=https://cdn.example/bundle.js.map\n", map,
       "bundle.js:1:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const auto file = (folder.path() / "bundle.js").string();
    folder.write("bundle.js", code + c.comment);
    if (!c.map.empty()) {
      folder.write("bundle.js.map", c.map);
    }
    auto options = appOptions();
    auto page = sim::PageSource::script("https://" + kHost + "/app", code + c.comment, "bundle.js");
    page.sourceMap = readSourceMapBeside(file, page.source);
    options.pages.push_back(std::move(page));
    const auto result = runScenario("open app\nwait 1s\n", "e.scenario", options);
    const std::string line = fmt::format(
        "page error  text=\"ReferenceError: Can't find variable: notAFunction ({})\"", c.place);
    EXPECT_NE(result.timeline.find(line), std::string::npos) << result.timeline;
  }
}

// The declaration stands above the first command, after a comment line. The `expect` at the end
// then finds the error like any other line, so a page that did not throw would fail the run.
TEST(ScenarioPageErrors, AScenarioThatExpectsThemSeesWorldLinesAndPasses) {
  for (const auto& page : throwingPages()) {
    SCOPED_TRACE(page.name);
    const auto result =
        runScenario(std::string("# a page that throws\nuse page-errors\n"
                                "open app\nwait 1s\n") +
                        page.lines + "expect page error  text=\"" + page.text + "\"\n",
                    "e.scenario", servingAtHome(page.source));
    EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
    EXPECT_NE(result.timeline.find("web    •  page error  text="), std::string::npos)
        << result.timeline;
    // Searches the whole timeline, so an error traced in both forms, or a failure of another kind,
    // is noticed as well.
    EXPECT_EQ(result.timeline.find("✗"), std::string::npos) << result.timeline;
  }
}

TEST(ScenarioPageErrors, APageRunWithNothingToRunInFailsTheRun) {
  struct Case {
    const char* name;
    // Held by value, because the rows need different settings: one keeps the demo pages and the
    // other turns them off.
    RunOptions options;
    const char* text;
    const char* why;
  };
  auto bare = appOptions();
  bare.demoPages = false;
  // The first row never opens the app, so there is no page at all. In the second a page does load,
  // but one without script, and the reason given must tell the two apart.
  const std::vector<Case> cases{
      {"no web view", appOptions(), "page run veltoDemo.hangUp()\n", "no page is loaded"},
      {"a page without script of its own", bare, "open app\nwait 1s\npage run window.x = 1\n",
       "the page has no script of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Expecting page errors does not excuse a line that had nothing to run in.
    for (const char* declared : {"", "use page-errors\n"}) {
      const auto result = runScenario(std::string(declared) + c.text, "r.scenario", c.options);
      EXPECT_EQ(result.exitCode, 1) << result.timeline;
      // The area here is `page`, not `web` as for the page's own errors: it was the scenario's
      // command that failed, not a script.
      const std::string line = std::string("page   ✗  page script not run  why=\"") + c.why + "\"";
      EXPECT_NE(result.timeline.find(line), std::string::npos) << result.timeline;
      EXPECT_NE(result.errors.find(line), std::string::npos) << result.errors;
    }
  }
}

}  // namespace
}  // namespace velto::sim::scenario
