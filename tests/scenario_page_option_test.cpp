// The pages a run serves from boot (--page URL=FILE): how the option is split and checked, the
// lines that name the pages first in the timeline, and the failure for a page no load used.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/Options.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/Runner.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

// Follows a page given as URL=FILE from the splitting of the option to the end of a run. The split
// is tested alone with a pretended set of files, then through the whole command line with real
// files in a temporary folder, and last through scenarios that put the page into the run options
// directly. A page that is accepted must also be used: if no load shows it, the run fails with a
// line that names it. Addresses are compared and printed in normalised form, so expected texts are
// built from the constants here.
const std::string kHost = VELTO_SERVICE_HOST;
const std::string kSecondHost = VELTO_SECOND_TRUSTED_HOST;
const std::string kHome = "https://" + kHost + "/app";

// The timeline's lines that hold `mark`, each without its time.
std::vector<std::string> linesWith(const std::string& timeline, const std::string& mark) {
  std::vector<std::string> out;
  std::istringstream lines(timeline);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mark) != std::string::npos) {
      // The time ends at the first pair of blanks, so `00:00.000  web    •  page served` becomes
      // `web    •  page served`; later pairs are kept, as they separate the fields.
      out.push_back(line.substr(line.find("  ") + 2));
    }
  }
  return out;
}

TEST(ScenarioPageOption, URLEqualsFileIsSplitWhereTheURLIsAnAddressAndTheFileExists) {
  struct Case {
    std::string spec;
    std::set<std::string> files;  // the files that exist
    std::string url;              // empty: refused
    // Holds the file for an accepted spec and the full error text for a refused one; `url` decides
    // which.
    std::string file;             // or, when refused, the error
  };
  const std::string notAddress = " is not an absolute URL with a host, such as " + kHome;
  const std::vector<Case> cases{
      {"https://h/app=p.js", {"p.js"}, "https://h/app", "p.js"},
      {"https://h/app?x=1=p.js", {"p.js"}, "https://h/app?x=1", "p.js"},
      {"https://h/app=my=page.js", {"my=page.js"}, "https://h/app", "my=page.js"},
      {"https://h/app?x=1&y=2=my=page.js", {"my=page.js"}, "https://h/app?x=1&y=2", "my=page.js"},
      // Both ways name a file: a query's `=` is likelier than a file name's.
      {"https://h/app?x=1=p.js", {"p.js", "1=p.js"}, "https://h/app?x=1", "p.js"},
      // No file at any split: the one at the last `=`, so that reading names the file looked for.
      {"https://h/app?x=1=p.js", {}, "https://h/app?x=1", "p.js"},
      {"https://h/app=my=page.js", {}, "https://h/app=my", "page.js"},
      {"https://h/app", {}, "", "'https://h/app' is not URL=FILE"},
      {"=p.js", {"p.js"}, "", "'=p.js' is not URL=FILE"},
      {"https://h/app=", {}, "", "'https://h/app=' is not URL=FILE"},
      {"/ap=p.js", {"p.js"}, "", "'/ap'" + notAddress},
      {"/=p.js", {"p.js"}, "", "'/'" + notAddress},
      {"http:=p.js", {"p.js"}, "", "'http:'" + notAddress},
      {"https://=p.js", {"p.js"}, "", "'https://'" + notAddress},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto page = cli::splitPageSpec(
        c.spec, [&](const std::string& file) { return c.files.contains(file); }, appProfile(),
        &error);
    if (c.url.empty()) {
      EXPECT_FALSE(page) << c.spec;
      EXPECT_EQ(error, c.file) << c.spec;
    } else {
      // Must stop the test on failure, since the lines below read through `page`.
      ASSERT_TRUE(page) << c.spec << ": " << error;
      EXPECT_EQ(page->url, c.url) << c.spec;
      EXPECT_EQ(page->file, c.file) << c.spec;
    }
  }
}

// The scenario and the script are valid and readable, so a refusal can come only from the `--page`
// value. In the last row no split names a file, so the error speaks of `no-such-page.js`, the part
// after the last `=`, and not of `1=no-such-page.js`.
TEST(ScenarioPageOption, WhatCannotBeAnAddressIsRefusedInOneLine) {
  const TempFolder folder;
  folder.write("p.js", "console.log('p');\n");
  folder.write("s.scenario", "open app\nwait 1s\n");
  const auto page = (folder.path() / "p.js").string();
  const auto scenario = (folder.path() / "s.scenario").string();
  const auto refused = [](const std::string& what) {
    return "velto-vavo: --page: " + what + " (see --help)\n";
  };
  struct Case {
    std::string spec;
    std::string error;  // the whole of standard error
  };
  const std::vector<Case> cases{
      {"/ap=" + page, refused("'/ap' is not an absolute URL with a host, such as " + kHome)},
      {"/=" + page, refused("'/' is not an absolute URL with a host, such as " + kHome)},
      {"http:=" + page, refused("'http:' is not an absolute URL with a host, such as " + kHome)},
      {kHome + "?x=1=no-such-page.js",
       refused("cannot read no-such-page.js: no such file or directory")},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine({"--page", c.spec, scenario});
    // Status 2 with nothing on standard output means that the option was refused before any of the
    // scenario played.
    EXPECT_EQ(run.status, 2) << c.spec;
    EXPECT_EQ(run.err, c.error) << c.spec;
    EXPECT_EQ(run.out, "") << c.spec;
  }
  // A query's `=` is part of the address.
  const auto run = runCommandLine({"--page", kHome + "?x=1=" + page, scenario});
  EXPECT_EQ(run.status, 0) << run.err;
  // An address with a query is printed in quotes, unlike the plain home address in the next test.
  EXPECT_EQ(
      linesWith(run.out, "page served"),
      std::vector<std::string>{"web    •  page served  url=\"" + kHome + "?x=1\"  script=" + page});
}

// The home page is given with capitals in its host and with port 443, the default for https, yet
// it must be printed as `kHome` and be found when the app loads that address.
TEST(ScenarioPageOption, ThePagesComeFirstInTheTimelineNormalisedAndOneNeverLoadedFails) {
  const TempFolder folder;
  folder.write("home.js", "console.log('home');\n");
  folder.write("signin.js", "console.log('sign-in');\n");
  folder.write("s.scenario", "open app\nwait 1s\n");
  const auto home = (folder.path() / "home.js").string();
  const auto signin = (folder.path() / "signin.js").string();
  const auto run = runCommandLine({"--page", "https://APP.velto.example:443/app=" + home, "--page",
                                   "https://" + kSecondHost + "/signin=" + signin,
                                   (folder.path() / "s.scenario").string()});
  // The scenario itself has no failing line; the status comes from the sign-in page alone.
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string served = "00:00.000  web    •  page served  url=";
  // The cut falls just before the word `system`, after that line's time, which is why the expected
  // text ends in `00:00.000  `. Comparing from the very start pins the order: the seed, the pages
  // as given on the command line, then the first event.
  EXPECT_EQ(run.out.substr(0, run.out.find("system")),
            "seed 1\n" + served + kHome + "  script=" + home + "\n" + served + "https://" +
                kSecondHost + "/signin  script=" + signin + "\n00:00.000  ");
  // The home page was loaded; the sign-in page never was.
  const std::string failure = "web    ✗  page never loaded  url=https://" + kSecondHost +
                              "/signin  script=" + signin + "  loaded=" + kHome;
  EXPECT_EQ(linesWith(run.out, "✗"), std::vector<std::string>{failure});
  EXPECT_NE(run.err.find("the run failed: page never loaded  url=https://" + kSecondHost),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(failure), std::string::npos) << run.err;
}

// A query and a fragment do not keep a page from matching, so `/app?from=x#top` serves `/app`, but
// a trailing slash does. The reason in `why` appears only for addresses the app would not show at
// all, by scheme, host or port; a wrong path on a good host gets just the list of what was loaded.
TEST(ScenarioPageOption, APageNoLoadUsedFailsTheRunNamingIt) {
  const std::string why = "  why=\"the app shows only https pages on " + kHost + " and " +
                          kSecondHost + ", on the default port\"";
  const std::string opened = "open app\nwait 1s\n";
  const std::string widget = "https://" + kHost + "/widget";
  struct Case {
    std::string name;
    std::string url;       // served as mine.js
    std::string scenario;  //
    // An empty text still expects a failure, one with no further fields because nothing was
    // loaded; `-` is needed to say that no failure may come.
    std::string failure;   // the failure line's fields after url=URL script=mine.js; "-": none
  };
  // In the row with many loads the app goes to `/app`, `/one`, `/two?x=1`, `/one` and `/three`.
  // The list names the first three different addresses, drops the query of `/two`, and ends in `…`
  // for the rest.
  const std::vector<Case> cases{
      {"the home address, written otherwise", "https://APP.velto.example:443/app?from=x#top",
       opened, "-"},
      {"another path", "https://" + kHost + "/ap", opened, "  loaded=" + kHome},
      {"a trailing slash", kHome + "/", opened, "  loaded=" + kHome},
      {"nothing loaded at all", "https://" + kHost + "/ap", "wait 1s\n", ""},
      {"the first loads shown", "https://" + kHost + "/ap",
       opened + "tap link /one\nwait 1s\ntap link /two?x=1\nwait 1s\ntap link /one\nwait "
                "1s\ntap link /three\nwait 1s\n",
       "  loaded=\"" + kHome + " https://" + kHost + "/one https://" + kHost + "/two …\""},
      {"http", "http://" + kHost + "/app", opened, why + "  loaded=" + kHome},
      {"another host", "https://elsewhere.example/app", opened, why + "  loaded=" + kHome},
      {"another port", "https://" + kHost + ":8443/app", opened, why + "  loaded=" + kHome},
      {"a subframe's page", widget, opened + "page subframe " + widget + "\nwait 1s\n", "-"},
      {"a subframe never made", widget, opened, "  loaded=" + kHome},
      // Another page took its place before any load: the page given was never the one shown.
      {"replaced before its load", kHome, "page scripted " + kHome + "\n" + opened,
       "  loaded=" + kHome},
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    // The script text is passed in directly, so `mine.js` is only the name shown in the timeline
    // and no such file has to exist.
    options.pages.push_back(sim::PageSource::script(c.url, "console.log('mine');", "mine.js"));
    const auto result = runScenario(c.scenario, "t.scenario", options);
    const auto failures = linesWith(result.timeline, "✗");
    if (c.failure == "-") {
      EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.errors << result.timeline;
      EXPECT_EQ(failures, std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_EQ(result.exitCode, 1) << c.name << "\n" << result.timeline;
    // The failure line shows the normalised address, so the expectation has to use it as well; an
    // address that cannot be normalised is expected as written.
    const auto shown = WebEngine::normalize(c.url).value_or(c.url);
    // Comparing the whole list also rules out a second failure line beside the expected one.
    EXPECT_EQ(failures, std::vector<std::string>{"web    ✗  page never loaded  url=" + shown +
                                                 "  script=mine.js" + c.failure})
        << c.name;
    EXPECT_NE(result.errors.find("page never loaded  url=" + shown), std::string::npos)
        << c.name << "\n"
        << result.errors;
  }
}

}  // namespace
}  // namespace velto::sim::scenario
