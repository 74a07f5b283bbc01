// What a run leaves for a person to look at, on the simulated engine: `page screenshot`'s checks
// before anything plays, --show and --artifacts refused where they cannot work, and the console
// and timeline a failed scenario leaves (the simulated engine draws no picture and has no DOM).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/Artifacts.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto {
namespace {

using testing::runCommandLine;
using testing::TempFolder;

// A file that cannot be opened reads as an empty string, without an exception. A missing artifact
// therefore fails a check that some text is found, but would pass a check that text is absent, so
// a positive check has to come with it.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The lines of standard error, one message each.
std::size_t lineCount(const std::string& text) {
  // Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. An
  // expected count of 1 therefore also requires the message to end its line.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// DISPLAY as the test found it, put back afterwards.
class WithoutDisplay {
 public:
  // The value is copied into a string before unsetenv, because the pointer getenv returns need not
  // stay valid once the environment changes.
  WithoutDisplay() {
    if (const char* display = std::getenv("DISPLAY")) {
      saved_ = display;
    }
    ::unsetenv("DISPLAY");
  }
  // When DISPLAY was not set to begin with, nothing was saved and it stays unset.
  ~WithoutDisplay() {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    }
  }

 private:
  // Empty means the variable did not exist, which differs from one that was set to an empty
  // string.
  std::optional<std::string> saved_;
};

// The faulty command is the second line of each scenario, after a valid "open app". Finding
// "bad.scenario:2:" together with no trace of the app being opened shows that the whole file is
// checked before its first step runs.
TEST(ScreenshotCommand, AFileThatCannotBeWrittenIsAnErrorOfItsLineBeforeAnythingPlays) {
  const TempFolder folder;
  struct Case {
    std::string line;
    std::string said;
  };
  const auto inFolder = (folder.path() / "pages").string();
  for (const auto& c : {
           Case{"page screenshot", "'page screenshot' needs a file"},
           Case{"page screenshot " + inFolder, "it is a folder"},
           Case{"page screenshot " + (folder.path() / "missing" / "x.png").string(),
                "there is no folder " + (folder.path() / "missing").string()},
       }) {
    SCOPED_TRACE(c.line);
    // The same file is written anew for each case, so every message can be looked for under one
    // name.
    folder.write("bad.scenario", "open app\n" + c.line + "\n");
    const auto run = runCommandLine({(folder.path() / "bad.scenario").string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("bad.scenario:2:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    // Nothing played.
    EXPECT_EQ(run.out.find("user opens the app"), std::string::npos) << run.out;
  }
  // The check must not create the absent parent folder while finding out whether the picture could
  // be written there.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

// The scenario's own last line expects the "page has no picture" entry. Exit status 0 therefore
// shows both that the entry reached the timeline and that the steps after the screenshot still
// ran.
TEST(ScreenshotCommand, TheSimulatedEngineSaysItHasNoPictureAndTheRunGoesOn) {
  const TempFolder folder;
  const auto picture = folder.path() / "phone.png";
  folder.write("shot.scenario", "open app\nwait 1s\npage screenshot " + picture.string() +
                                    "\nexpect page has no picture\n");
  const auto run = runCommandLine({(folder.path() / "shot.scenario").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("page has no picture  why=\"the simulated engine draws no picture"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(picture));
}

TEST(ViewOptions, WhatCannotWorkIsOneLineAndExitTwo) {
  const TempFolder folder;
  folder.write("any.scenario", "open app\n");
  // A regular file where a parent folder is needed: "plain-file/art" can never be created beneath
  // it, whatever the permissions of the user running the test.
  folder.write("plain-file", "");
  const auto scenario = (folder.path() / "any.scenario").string();
  // Needed by the third case, which expects the complaint about DISPLAY; on a desktop the variable
  // would otherwise be set. It lasts to the end of the test and so covers every case.
  const WithoutDisplay noDisplay;
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  for (const auto& c : {
           Case{{"--show", scenario}, "--show needs --engine webkit"},
           Case{{"--inspect", scenario}, "--inspect needs --engine webkit"},
           Case{{"--engine", "webkit", "--show", scenario}, "DISPLAY is not set"},
           Case{{"--artifacts", (folder.path() / "plain-file" / "art").string(), scenario},
                "--artifacts: cannot write into the folder"},
       }) {
    SCOPED_TRACE(c.said);
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, 2);
    // The message is the whole of standard error, so a usage text or a second complaint after it
    // would fail here.
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// One failing and one passing scenario share a run, so the folder's final listing shows both what
// a failure leaves and that a pass adds nothing. One failure is enough for exit status 1.
TEST(Artifacts, AFailedScenarioLeavesItsConsoleAndTimelineNamedAfterIt) {
  const TempFolder folder;
  const auto out = folder.path() / "artifacts";
  folder.write("fails.scenario",
               "open app\nexpect within 10s veltoTalkRegisterDevice\n"
               "page run console.log(\"hello from the page\")\nwait 100ms\n"
               "expect nothing like this\n");
  folder.write("passes.scenario", "open app\nwait 1s\n");
  const auto run =
      runCommandLine({"--artifacts", out.string(), (folder.path() / "fails.scenario").string(),
                      (folder.path() / "passes.scenario").string()});
  EXPECT_EQ(run.status, 1) << run.err;

  const auto files = sim::cli::artifactFiles(out.string(), "fails");
  EXPECT_EQ(files.console, (out / "fails.console.txt").string());
  EXPECT_EQ(files.timeline, (out / "fails.trace").string());
  const auto console = read(files.console);
  EXPECT_NE(console.find("page console  text=\"hello from the page\""), std::string::npos)
      << console;
  // Only console lines: nothing else of the timeline.
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("console"), std::string::npos) << line;
  }
  const auto timeline = read(files.timeline);
  EXPECT_TRUE(timeline.starts_with("seed 1\n")) << timeline;
  // Looks for the file's whole text inside standard output instead of comparing the two, since
  // this run plays two scenarios. An empty file would be found too; the "seed 1" check above rules
  // that out.
  EXPECT_NE(run.out.find(timeline), std::string::npos) << "the file is not the printed timeline";
  EXPECT_NE(timeline.find("page runs script"), std::string::npos);
  // No picture and no DOM on the simulated engine, said in one line.
  EXPECT_FALSE(std::filesystem::exists(files.picture));
  EXPECT_FALSE(std::filesystem::exists(files.dom));
  EXPECT_NE(run.err.find("no picture (the simulated engine draws none); no DOM"), std::string::npos)
      << run.err;
  // The passing scenario leaves nothing, and no half-written file is left.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no particular order, so the names are sorted before they
  // are compared with the exact list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fails.console.txt", "fails.trace"}));
}

// The first scenario keeps the plain name "x" and the second becomes "x-2". The text each one
// says, "the first flow" or "the second flow", shows which run a file came from.
TEST(Artifacts, TwoScenariosOfOneFileNameInTwoFoldersKeepTheirOwnAndTheReportLinksEach) {
  const TempFolder folder;
  const auto out = folder.path() / "artifacts";
  const auto report = folder.path() / "report";
  for (const std::string side : {"first", "second"}) {
    std::filesystem::create_directories(folder.path() / side);
    folder.write(side + "/x.scenario",
                 "open app\nwait 1s\nsay the " + side + " flow\nexpect nothing like this\n");
  }
  const auto first = (folder.path() / "first" / "x.scenario").string();
  const auto second = (folder.path() / "second" / "x.scenario").string();
  const auto run =
      runCommandLine({"--artifacts", out.string(), "--report", report.string(), first, second});
  EXPECT_EQ(run.status, 1) << run.err;

  // Each leaves its own files, and the line that says so names them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // "x-2" sorts before "x." because '-' comes before '.' in ASCII, though it belongs to the second
  // scenario.
  EXPECT_EQ(names,
            (std::vector<std::string>{"x-2.console.txt", "x-2.trace", "x.console.txt", "x.trace"}));
  EXPECT_NE(read(out / "x.trace").find("the first flow"), std::string::npos);
  EXPECT_NE(read(out / "x-2.trace").find("the second flow"), std::string::npos);
  // The semicolon right after the last name closes the list, so an extra file named there would
  // break the match.
  EXPECT_NE(run.err.find("velto-vavo: " + first + " failed; in " + out.string() +
                         ": x.console.txt, x.trace;"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("velto-vavo: " + second + " failed; in " + out.string() +
                         ": x-2.console.txt, x-2.trace;"),
            std::string::npos)
      << run.err;

  // The report's page of each links its own.
  const auto page = read(report / "x-2.html");
  EXPECT_NE(page.find("<h1>" + second + "</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("../artifacts/x-2.trace\""), std::string::npos) << page;
  // The heading and the link found above prove that the page was read, which gives this absence
  // its meaning.
  EXPECT_EQ(page.find("../artifacts/x.trace\""), std::string::npos) << page;
  EXPECT_NE(read(report / "x.html").find("../artifacts/x.trace\""), std::string::npos);

  // A shard names its files as the whole run does, so that shards can share the folder.
  const auto shard = folder.path() / "shard";
  // Shard 2 of 2 plays just the second scenario here. Its file is still "x-2", although no "x"
  // stands beside it, so the number comes from the full list of scenarios and not from the shard's
  // share.
  const auto secondShard =
      runCommandLine({"--artifacts", shard.string(), "--shard", "2/2", first, second});
  EXPECT_EQ(secondShard.status, 1) << secondShard.err;
  EXPECT_NE(read(shard / "x-2.trace").find("the second flow"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(shard / "x.trace"));
}

// Standard input from `text` while it lives, as typing at the prompt would come.
class TypedInput {
 public:
  // All the text goes into the pipe before anyone reads it, so it must fit the pipe's buffer or
  // the write would block. Closing the write end lets the reader meet end of file after the last
  // line instead of waiting for more.
  explicit TypedInput(const std::string& text) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    // The original standard input is duplicated first, because dup2 then closes descriptor 0 to
    // put the pipe there.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
  }
  // Putting the saved descriptor back also closes the pipe's last read end held here, so text left
  // unread is dropped.
  ~TypedInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  TypedInput(const TypedInput&) = delete;
  TypedInput& operator=(const TypedInput&) = delete;

 private:
  int saved_ = -1;
};

// A session counts as failed through an unmet expectation or through an error the page throws,
// even when no expectation was typed. The three cases differ in one typed part, placed between a
// shared opening and "quit".
TEST(Artifacts, AFailedInteractiveSessionLeavesThemNamedAfterTheSession) {
  struct Case {
    const char* name;
    const char* typed;
    int status;
    bool leaves;
  };
  for (const auto& c : {
           Case{"an expectation not met", "expect nothing like this\n", 1, true},
           Case{"the page throws", "page run throw new Error(\"boom\")\nwait 100ms\n", 1, true},
           Case{"every expectation met", "expect didFinishLaunchingWithOptions\n", 0, false},
       }) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const auto out = folder.path() / "artifacts";
    const TypedInput typed(std::string("open app\nwait 1s\npage run console.log(\"typed\")\n") +
                           c.typed + "quit\n");
    const auto run = runCommandLine({"--interactive", "--artifacts", out.string()});
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto files = sim::cli::artifactFiles(out.string(), "interactive");
    if (!c.leaves) {
      // is_empty throws for a path that does not exist, so this also requires the folder to have
      // been made although nothing was left in it.
      EXPECT_TRUE(std::filesystem::is_empty(out));
      EXPECT_EQ(run.err.find("velto-vavo: the interactive session failed"), std::string::npos);
      continue;
    }
    // The whole session's timeline, as printed, and its console.
    EXPECT_EQ(read(files.timeline), run.out);
    // A single word stands without quotes in the timeline, unlike text="hello from the page" in
    // the scenario test.
    EXPECT_NE(read(files.console).find("page console  text=typed"), std::string::npos);
    EXPECT_NE(run.err.find("velto-vavo: the interactive session failed; in " + out.string() +
                           ": interactive.console.txt, interactive.trace;"),
              std::string::npos)
        << run.err;
  }
}

// The made-up timeline has near misses: "page loaded" is a web line but neither console nor error,
// and "page runs script" has "console" only in its source text. Of the six entries four remain, in
// order and unchanged, and the seed line goes too.
TEST(Artifacts, TheConsoleFileTakesThePagesConsoleAndErrorLinesOnly) {
  const std::string timeline =
      "seed 1\n"
      "00:00.100  web    •  page console  text=\"one\"\n"
      "00:00.200  web    •  page loaded  url=https://app.velto.example/app  page=served\n"
      "00:00.300  web    •  subframe console  text=\"two\"\n"
      "00:00.400  web    ✗  page error  text=\"boom\"\n"
      "00:00.500  page   •  page runs script  source=\"console.log(1)\"\n"
      "00:00.600  web    •  subframe error  text=\"bang\"\n";
  EXPECT_EQ(sim::cli::consoleLines(timeline),
            "00:00.100  web    •  page console  text=\"one\"\n"
            "00:00.300  web    •  subframe console  text=\"two\"\n"
            "00:00.400  web    ✗  page error  text=\"boom\"\n"
            "00:00.600  web    •  subframe error  text=\"bang\"\n");
}

}  // namespace
}  // namespace velto
