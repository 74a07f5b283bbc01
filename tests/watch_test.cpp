// --watch: what it looks at, and a run played again after a scenario or a --page file changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "sim/cli/Batch.h"
#include "sim/cli/Options.h"
#include "sim/cli/Watch.h"
#include "support/AppProfile.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::cli {
namespace {

using namespace velto::testing;
namespace fs = std::filesystem;

// Moves a file's time on, as a save a second later would, without waiting for it.
void touchLater(const fs::path& path) {
  // Counts from the file's own time, not from now, so the time differs even where the file system
  // keeps whole seconds only.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
}

// One watch goes through all the cases in order, and each starts from the files the one before
// left: the scenario can only come back because the case before removed it. Keep the order when
// adding a case.
TEST(FileWatch, SeesFilesAndFoldersChangeAndNothingElse) {
  const TempFolder folder;
  folder.write("a.scenario", "open app\n");
  fs::create_directories(folder.path() / "site" / "js");
  folder.write("site/index.html", "<p>\n");
  folder.write("site/js/app.js", "1;\n");
  const auto a = (folder.path() / "a.scenario").string();
  // The files exist before the watch is made, so they are its starting state and the first look
  // reports nothing.
  FileWatch watch({a, (folder.path() / "site").string()});
  EXPECT_EQ(watch.changed(), std::nullopt);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string path;  // what the watch names
  };
  const auto site = folder.path() / "site";
  // Only the first case keeps the size and relies on the time. The other rewrites change the size
  // too, such as "1;\n" to "2;;\n", three bytes to four, so they show even when both saves get the
  // same time.
  const std::vector<Case> cases{
      {"rewritten, same size, later", [&] { touchLater(a); }, a},
      {"rewritten, other size", [&] { folder.write("a.scenario", "open app\nwait 1s\n"); }, a},
      {"a file deep in a folder", [&] { folder.write("site/js/app.js", "2;;\n"); },
       (site / "js" / "app.js").string()},
      {"a new file in a folder", [&] { folder.write("site/js/more.js", "3;\n"); },
       (site / "js" / "more.js").string()},
      {"a file removed", [&] { fs::remove(site / "index.html"); }, (site / "index.html").string()},
      {"a scenario removed", [&] { fs::remove(a); }, a},
      {"a scenario back", [&] { folder.write("a.scenario", "open app\n"); }, a},
  };
  for (const auto& c : cases) {
    c.change();
    // A folder's own time changes with its entries: the first change named is enough.
    const auto seen = watch.changed();
    // Stops the test here when nothing was seen, since the lines below read the value.
    ASSERT_TRUE(seen.has_value()) << c.what;
    if (*seen != c.path) {
      EXPECT_TRUE(fs::is_directory(*seen)) << c.what << ": " << *seen;
      // When the folder was named first, the file's own change may still be waiting to be told. A
      // new watch takes the present state as its start, so that change does not leak into the next
      // look.
      watch = FileWatch({a, site.string()});
    }
    // Seen once: the next look finds nothing new.
    EXPECT_EQ(watch.changed(), std::nullopt) << c.what;
  }
}

// The run as --watch plays it, with `changes` made after each run in turn; it stops once they
// are all made and played. Standard error is returned.
std::string watched(std::vector<std::string> args, std::vector<std::function<void()>> changes,
                    int* status) {
  // The program's name comes first, as in a real argv. 10ms is the shortest interval the options
  // accept, which keeps the tests quick.
  args.insert(args.begin(), {"velto-vavo", "--watch", "--watch-interval", "10ms"});
  std::vector<char*> argv;
  for (auto& arg : args) {
    // These pointers lead into the strings of args, so args must not grow or change after this
    // loop.
    argv.push_back(arg.data());
  }
  std::ostringstream out;
  std::ostringstream err;
  // The run writes to the global streams, so their buffers are swapped for local ones and put back
  // below, before the local streams go out of scope.
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  int code = 0;
  auto options = readOptions(static_cast<int>(argv.size()), argv.data(), appProfile(), &code);
  // When the options are refused, nothing is played, no change is made, and code keeps the status
  // readOptions gave.
  if (options) {
    options->run.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
    std::size_t next = 0;
    // The callback makes one change and returns true to go on, or returns false when none is left.
    // Two changes therefore mean three runs.
    code = watchBatch(std::move(*options), [&] {
      if (next == changes.size()) {
        return false;
      }
      changes[next++]();
      return true;
    });
  }
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  *status = code;
  return err.str();
}

// Three runs are expected, PASS, FAIL and PASS. The status is 0 although the middle one failed, so
// it is the last run that counts.
TEST(Watch, PlaysAgainWhenAScenarioOrAPageChanges) {
  const TempFolder folder;
  folder.write("flow.scenario", "open app\nwait 1s\nexpect page console  text=first\n");
  folder.write("page.js", "console.log('first');\n");
  const auto flow = (folder.path() / "flow.scenario").string();
  const auto page = (folder.path() / "page.js").string();
  int status = 0;
  const auto err = watched(
      {"--page", "https://app.velto.example/app=" + page, flow},
      {
          // The page logs another text: the scenario now fails against it.
          [&] { folder.write("page.js", "console.log('second');\n"); },
          // The scenario expects it: it passes again.
          [&] {
            folder.write("flow.scenario", "open app\nwait 1s\nexpect page console  text=second\n");
          },
      },
      &status);
  EXPECT_EQ(status, 0) << err;
  const auto first = err.find("PASS " + flow);
  const auto pageChanged = err.find("velto-vavo: " + page + " changed; playing again\n");
  const auto failed = err.find("FAIL " + flow);
  const auto flowChanged = err.find("velto-vavo: " + flow + " changed; playing again\n");
  // Starts one past the first PASS, or the same line would be found again.
  const auto again = err.find("PASS " + flow, first + 1);
  // The searches are checked before their order: npos is the largest value, so a missing text
  // could pass as coming last.
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(pageChanged, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  ASSERT_NE(flowChanged, std::string::npos) << err;
  ASSERT_NE(again, std::string::npos) << err;
  EXPECT_LT(first, pageChanged);
  EXPECT_LT(pageChanged, failed);
  EXPECT_LT(failed, flowChanged);
  EXPECT_LT(flowChanged, again);
  EXPECT_NE(err.find("watching for changes (Ctrl-C ends)"), std::string::npos) << err;
}

TEST(Watch, EachRunReplacesTheReportOfTheRunBefore) {
  const TempFolder folder;
  folder.write("flow.scenario", "open app\nwait 1s\n");
  const auto flow = (folder.path() / "flow.scenario").string();
  const auto report = folder.path() / "report";
  bool passedFirst = false;
  int status = 0;
  // The change runs between the two runs, the only moment when the first report can be read before
  // the second replaces it.
  const auto err = watched({"--report", report.string(), flow}, {[&] {
                             std::ifstream in(report / "index.html");
                             // The extra parentheses keep this from being read as the declaration
                             // of a function.
                             const std::string index((std::istreambuf_iterator<char>(in)),
                                                     std::istreambuf_iterator<char>());
                             passedFirst = index.find("badge passed") != std::string::npos;
                             // The added expectation is not met, so the second report must show a
                             // failure.
                             folder.write("flow.scenario", "open app\nwait 1s\nexpect nothing\n");
                           }},
                           &status);
  EXPECT_EQ(status, 1) << err;
  EXPECT_TRUE(passedFirst) << err;
  std::ifstream in(report / "index.html");
  const std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(index.find("badge failed"), std::string::npos) << err << index;
  // A passed badge left here would mean the new report was added to the old one.
  EXPECT_EQ(index.find("badge passed"), std::string::npos) << index;
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    beside.push_back(entry.path().filename().string());
  }
  // A directory is listed in no set order. The whole list is then compared, so anything left
  // beside the report fails the test.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"flow.scenario", "pages", "report"}));
}

TEST(Watch, AFileThatStopsParsingIsSaidAndWatchedOn) {
  const TempFolder folder;
  folder.write("flow.scenario", "open app\n");
  const auto flow = (folder.path() / "flow.scenario").string();
  int status = 0;
  const auto err = watched({flow},
                           {
                               [&] { folder.write("flow.scenario", "open app\nfly away\n"); },
                               [&] { folder.write("flow.scenario", "open app\nwait 1s\n"); },
                           },
                           &status);
  EXPECT_EQ(status, 0) << err;
  // The 2 is the line of the scenario that holds the unknown command.
  EXPECT_NE(err.find(flow + ":2: unknown command 'fly'"), std::string::npos) << err;
  // The first and last PASS differ only when there are two, one before the broken file and one
  // after it. With none, both are npos and the test fails.
  EXPECT_NE(err.rfind("PASS " + flow), err.find("PASS " + flow)) << err;
}

TEST(Watch, ItsOptionsAreCheckedInOneLine) {
  const TempFolder folder;
  folder.write("flow.scenario", "open app\n");
  const auto flow = (folder.path() / "flow.scenario").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each error is a part of the message. The intervals cover one below the range, one above it and
  // one that is no duration.
  const std::vector<Case> cases{
      {{"--watch"}, "--watch plays the scenario files given again as they change"},
      {{"--watch", "--update", flow}, "no --update or --interactive"},
      {{"--watch", "--interactive"}, "no --update or --interactive"},
      {{"--watch-interval", "1s", flow}, "--watch-interval goes with --watch"},
      {{"--watch", "--watch-interval", "1ms", flow},
       "--watch-interval: '1ms' is not a duration from 10ms to 1m, such as 300ms"},
      {{"--watch", "--watch-interval", "2m", flow}, "is not a duration from 10ms to 1m"},
      {{"--watch", "--watch-interval", "soon", flow}, "is not a duration from 10ms to 1m"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    // Status 2 means the options were refused, unlike the 1 of a scenario that failed.
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

}  // namespace
}  // namespace velto::sim::cli
