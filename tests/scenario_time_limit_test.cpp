// The run's limit on the wall clock (--timeout): a page's endless loop or a run that takes too long
// ends with a failure line naming what was running, the next scenario still plays, and what ran
// before reaches a pipe as it happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

TEST(ScenarioTimeLimit, BadTimeoutsAreRefusedInOneLine) {
  for (const std::string value :
       {"0", "-1", "ten", "1.5", "500ms", "0s", "-2s", "86401", "24h1s", "5 s", ""}) {
    for (const std::string option : {"--timeout", "--wall-limit"}) {
      const auto run = runCommandLine({option, value});
      EXPECT_EQ(run.status, 2) << option << " " << value;
      EXPECT_EQ(run.err, "velto-vavo: --timeout: '" + value +
                             "' is not a time from 1 s to a day: whole seconds (30) or a duration "
                             "such as 30s, 2m or 1m30s (see --help)\n")
          << option << " " << value;
      EXPECT_EQ(run.out, "");
    }
  }
}

// Durations as the scenario language writes them, or whole seconds.
TEST(ScenarioTimeLimit, TheTimeoutTakesSecondsOrADuration) {
  const TempFolder folder;
  folder.write("short.scenario", "wait 10ms\n");
  folder.write("long.scenario", "open app\nwait 1s\npage run while (true) {}\n");
  for (const std::string value : {"90", "90s", "2m", "1m30s", "24h"}) {
    const auto run =
        runCommandLine({"--timeout", value, (folder.path() / "short.scenario").string()});
    EXPECT_EQ(run.status, 0) << value << ": " << run.err;
  }
  const auto run = runCommandLine({"--timeout", "1s", (folder.path() / "long.scenario").string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("time ran out  limit=1s"), std::string::npos) << run.out;
}

TEST(ScenarioTimeLimit, AnEndlessRunEndsWithAFailureLineAndTheNextScenarioPlays) {
  const TempFolder folder;
  folder.write("pages/load.js", "console.log('loading');\nwhile (true) {}\n");
  folder.write("pages/timer.js", "setTimeout(() => { for (;;) {} }, 500);\n");
  folder.write("pages/plain.js", "window.ready = true;\n");
  const std::string home = "use page https://" + std::string(VELTO_SERVICE_HOST) + "/app ";
  struct Case {
    const char* file;
    std::string text;
    std::string line;  // the failure line, after its time
  };
  const std::vector<Case> cases{
      {"load.scenario", home + "pages/load.js\nopen app\nwait 1s\nsay not reached\n",
       "system ✗  time ran out  limit=1s  running=\"page script pages/load.js at "
       "https://app.velto.example/app (loading)\"  command=\"wait 1s (line 3)\""},
      {"timer.scenario", home + "pages/timer.js\nopen app\nwait 2s\nsay not reached\n",
       "system ✗  time ran out  limit=1s  running=\"page script pages/timer.js at "
       "https://app.velto.example/app (timer 1)\"  command=\"wait 2s (line 3)\""},
      {"page-run.scenario",
       home + "pages/plain.js\nopen app\nwait 1s\npage run while (true) {}\nsay not reached\n",
       "system ✗  time ran out  limit=1s  running=\"page script pages/plain.js at "
       "https://app.velto.example/app (page run)\"  command=\"page run while (true) {} (line 4)\""},
      // Virtual time: a zero interval takes 4 ms of the phone's time a run, so 100 days of it
      // take far longer than a second on the wall clock.
      {"long-wait.scenario",
       "open app\nwait 1s\npage run setInterval(() => {}, 0)\nwait 2400h\nsay not reached\n",
       "system ✗  time ran out  limit=1s  running=\"wait 2400h (line 4)\""},
  };
  std::vector<std::string> args{"--timeout", "1"};
  for (const auto& c : cases) {
    folder.write(c.file, c.text);
    args.push_back((folder.path() / c.file).string());
  }
  folder.write("passes.scenario", "open app\nwait 1s\nexpect page loaded\n");
  args.push_back((folder.path() / "passes.scenario").string());

  const auto run = runCommandLine(args);
  EXPECT_EQ(run.status, 1) << run.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_NE(run.out.find(c.line + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("FAIL " + (folder.path() / c.file).string()), std::string::npos)
        << run.err;
  }
  EXPECT_EQ(run.out.find("not reached"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("PASS " + (folder.path() / "passes.scenario").string()), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("1 passed, 4 failed"), std::string::npos) << run.err;
}

// The tool as a process with its standard output to a pipe, as CI runs it: the timeline's lines
// arrive while the page still loops, so killing a run that hangs loses none of them.
TEST(ScenarioTimeLimit, WhatRanBeforeAHangReachesAPipeAsItHappens) {
  const TempFolder folder;
  folder.write("hang.scenario", "open app\nwait 1s\npage run while (true) {}\n");
  const std::string scenario = (folder.path() / "hang.scenario").string();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(ends[0]);
    ::execl(VELTO_VAVO_BINARY, VELTO_VAVO_BINARY, "--timeout", "30", scenario.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  // Read until the line the loop starts after (or the end, should the lines come only then).
  const std::string last = "page runs script  source=\"while (true) {}\"\n";
  std::string out;
  char chunk[4096];
  while (out.find(last) == std::string::npos) {
    const auto count = ::read(ends[0], chunk, sizeof chunk);
    if (count <= 0) {
      break;
    }
    out.append(chunk, static_cast<std::size_t>(count));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (auto count = ::read(ends[0], chunk, sizeof chunk); count > 0;
       count = ::read(ends[0], chunk, sizeof chunk)) {
    out.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(ends[0]);
  // Killed by us while the page looped: the lines came before the run's end, which would have
  // written its failure line with them.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << out;
  EXPECT_EQ(out.find("time ran out"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("seed 1\n", 0), 0u) << out;
  EXPECT_NE(out.find("web    •  page loaded  url=https://app.velto.example/app"), std::string::npos)
      << out;
  EXPECT_NE(out.find(last), std::string::npos) << out;
}

}  // namespace
}  // namespace velto::sim::scenario
