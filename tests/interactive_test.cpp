// The interactive prompt driven as tests drive it, through a pipe: expectations met, `record`,
// the time limit and Ctrl-C.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/Interactive.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

// What one run of the prompt leaves behind: the status it returned, the timeline it printed to
// `out`, and its own remarks in `err`, such as expectations met and files recorded.
struct Session {
  int status = 0;
  std::string out;
  std::string err;
};

// Plays `input` at the prompt; the input ends after it.
Session typeAtPrompt(const std::string& input, const RunOptions& options = appOptions()) {
  // The whole input goes into the pipe before anything reads it, so it has to fit in the pipe's
  // buffer; a longer one would block the write with no reader to drain it. Closing the write end
  // then gives the prompt its end of input.
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  std::ostringstream out;
  std::ostringstream err;
  // The session runs on this thread and is over when the call returns, so the read end can be
  // closed right after.
  const int status = runInteractive(options, ends[0], out, err);
  ::close(ends[0]);
  return {status, out.str(), err.str()};
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ExpectCase {
  const char* name;
  const char* input;
  int status;
  // Kept apart from `status` because the two differ: the `say hello` case ends with 0 although no
  // expectation was met.
  bool met;  // whether the "expectation met" line is printed
};

class ExpectMet : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(ExpectMet, SaysSoOnlyWhenTheExpectationHolds) {
  const auto& param = GetParam();
  const auto session = typeAtPrompt(param.input);
  EXPECT_EQ(session.status, param.status) << session.err;
  // The check mark is part of the searched text, so a line saying "expectation not met" does not
  // count.
  const bool said = session.err.find("✓ expectation met: expect") != std::string::npos;
  EXPECT_EQ(said, param.met) << session.err;
}

// The last argument turns each case's `name` into part of the test's name, so names must be unique
// and made of letters and digits. `noBroken` looks for a shorter text than `met` does, and it
// still counts as found: the `expect no` fails.
INSTANTIATE_TEST_SUITE_P(
    Interactive, ExpectMet,
    ::testing::Values(
        ExpectCase{"met", "open app\nwait 1s\nexpect didFinishLaunchingWithOptions\n", 0, true},
        ExpectCase{"absent", "open app\nwait 1s\nexpect reportNewIncomingCall\n", 1, false},
        ExpectCase{"noMet", "open app\nwait 1s\nexpect no reportNewIncomingCall\n", 0, true},
        ExpectCase{"noBroken", "open app\nwait 1s\nexpect no didFinishLaunching\n", 1, false},
        ExpectCase{"notAnExpectation", "open app\nwait 1s\nsay hello\n", 0, false}),
    [](const auto& test) { return std::string(test.param.name); });

// The app loads `/app`. `/ap` is its beginning but not its address, so that page stays unloaded
// and the session ends with 1.
TEST(InteractivePages, APageServedFromBootIsShownFirstAndFailsTheSessionWhenNeverLoaded) {
  for (const std::string path : {"/app", "/ap"}) {
    auto options = appOptions();
    const std::string url = "https://" + std::string(VELTO_SERVICE_HOST) + path;
    options.pages.push_back(sim::PageSource::script(url, "console.log('mine');", "mine.js"));
    const auto session = typeAtPrompt("open app\nwait 1s\n", options);
    // The output is cut at the first "system", which leaves the seed line, the served page and the
    // time stamp of the next line: nothing may come before the page.
    EXPECT_EQ(
        session.out.substr(0, session.out.find("system")),
        "seed 1\n00:00.000  web    •  page served  url=" + url + "  script=mine.js\n00:00.000  ")
        << path;
    const bool loaded = path == "/app";
    EXPECT_EQ(session.status, loaded ? 0 : 1) << path << session.err;
    // Comparing with `!loaded` checks both ways: the failure line is there for `/ap` and absent
    // for `/app`.
    EXPECT_EQ(session.out.find("✗  page never loaded  url=" + url) != std::string::npos, !loaded)
        << session.out;
    EXPECT_EQ(
        session.err.find("the session failed: page never loaded  url=" + url) != std::string::npos,
        !loaded)
        << session.err;
  }
}

TEST(InteractivePages, WhatThePageLogsMeetsOnlyAnExpectationThatNamesItsEvent) {
  auto options = appOptions();
  const std::string url = "https://" + std::string(VELTO_SERVICE_HOST) + "/app";
  // The page never signs in: the app calls none of its functions.
  options.pages.push_back(sim::PageSource::script(
      url, "console.log('window.veltoTalkRegisterDevice was called');", "mine.js"));
  // The page logs as it loads, in the task that loads it.
  const auto session = typeAtPrompt(
      "open app\nexpect within 5s page loaded\nexpect veltoTalkRegisterDevice\n"
      "expect page console  text=\"window.veltoTalkRegisterDevice was called\"\n",
      options);
  // One failed expectation is enough for status 1, but it does not stop the session: the next
  // command still runs and is met.
  EXPECT_EQ(session.status, 1) << session.err;
  EXPECT_NE(session.err.find("expectation not met: expect veltoTalkRegisterDevice"),
            std::string::npos)
      << session.err;
  EXPECT_NE(session.err.find("✓ expectation met: expect page console"), std::string::npos)
      << session.err;
}

// Of the eight lines up to `record`, four are kept. The unknown command, `help`, the note and
// `record` itself are left out, the spaces around `say hi` are trimmed, and `say after` comes too
// late for the file.
TEST(InteractiveRecord, SavesTheValidCommandsAsAScenarioThatReplays) {
  TempFolder folder;
  const auto file = folder.path() / "typed.scenario";
  const auto session = typeAtPrompt(
      "open app\nwait 1s\nbogus command\nhelp\n  say hi  \n# note\n"
      "expect didFinishLaunchingWithOptions\nrecord " +
      file.string() + "\nsay after\nquit\n");
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_NE(session.err.find("recorded 4 lines to " + file.string()), std::string::npos)
      << session.err;
  // Typed at once, so no time passed between the lines: no wait is added.
  EXPECT_EQ(readAll(file),
            "# Recorded at the interactive prompt (seed 1).\n"
            "open app\nwait 1s\nsay hi\nexpect didFinishLaunchingWithOptions\n");
  // The saved text is played as an ordinary scenario, so its `expect` line has to hold there too.
  const auto replay = runScenario(readAll(file), file.string(), appOptions());
  EXPECT_EQ(replay.exitCode, 0) << replay.errors;
}

// Neither a missing file name nor an unwritable path counts against the status, and each message
// gives the number of the typed line.
TEST(InteractiveRecord, ProblemsAreReportedAndTheSessionGoesOn) {
  const auto session = typeAtPrompt(
      "record\nrecord /nonexistent-folder/x.scenario\nopen app\nwait 1s\n"
      "expect didFinishLaunchingWithOptions\n");
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_NE(session.err.find("interactive:1: record needs a FILE"), std::string::npos)
      << session.err;
  EXPECT_NE(session.err.find("interactive:2: cannot write /nonexistent-folder/x.scenario"),
            std::string::npos)
      << session.err;
  EXPECT_NE(session.err.find("✓ expectation met"), std::string::npos) << session.err;
}

// The session has no end of its own, so each command has the time limit: one that runs past it
// ends the session with its failure line.
TEST(InteractiveTimeLimit, ACommandThatRunsOutOfTimeEndsTheSession) {
  auto options = appOptions();
  options.timeout = std::chrono::seconds(1);
  const auto session =
      typeAtPrompt("open app\nwait 1s\npage run while (true) {}\nsay not reached\n", options);
  EXPECT_EQ(session.status, 1) << session.err;
  const std::string line =
      "system ✗  time ran out  limit=1s  running=\"page script velto-app.js at "
      "https://app.velto.example/app (page run)\"  command=\"page run while (true) {} (line 3)\"";
  EXPECT_NE(session.out.find(line), std::string::npos) << session.out;
  EXPECT_EQ(session.out.find("not reached"), std::string::npos) << session.out;
  EXPECT_NE(session.err.find("interactive: time ran out: the session ends\n"), std::string::npos)
      << session.err;
  EXPECT_NE(session.err.find(line), std::string::npos) << session.err;
}

// Does nothing on purpose: having a handler installed is what keeps SIGINT from killing the test
// process.
void ignoreInterrupt(int) {}

TEST(InteractiveInterrupt, CtrlCEndsTheSessionWithOneLineAndStatus130) {
  // Interrupts sent before the session catches them are swallowed here, not fatal.
  std::signal(SIGINT, ignoreInterrupt);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string input = "open app\n";
  ASSERT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::atomic<bool> done{false};
  // The input stays open: only the interrupt can end the session.
  std::thread interrupter([&done] {
    // One interrupt could arrive before the session listens for it and be lost, so it is raised
    // again every 20 ms until the session has returned.
    while (!done) {
      std::raise(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::ostringstream out;
  std::ostringstream err;
  const int status = runInteractive(appOptions(), ends[0], out, err);
  // Must come before the join, or the thread would go on raising and the join would not return.
  done = true;
  interrupter.join();
  // Restored after the thread has ended; a late interrupt under the default action would end the
  // test process.
  std::signal(SIGINT, SIG_DFL);
  ::close(ends[0]);
  ::close(ends[1]);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(status, 130);
  // Compared whole: however many interrupts arrived, the session says so once.
  EXPECT_EQ(err.str(), "interrupted: the session ends\n");
}

}  // namespace
}  // namespace velto::sim::scenario
