// The live timeline: to a pipe or a file its lines are held and written together, yet what ran is
// out before the phone waits, while it stays busy, with a failure or a broken rule, and when a
// signal ends the run; to a terminal each line goes as it comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "sim/cli/Signals.h"
#include "sim/scenario/LiveOutput.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;

// A stream that keeps what it is given and where each flush came.
class FlushCounter : public std::streambuf {
 public:
  std::string text;
  std::vector<std::size_t> flushes;  // the text's length at each flush

  // Whether a flush came right after `line` (a whole line of the text).
  bool flushedAfter(const std::string& line) const {
    for (const auto at : flushes) {
      const auto end = text.rfind(line + "\n", at);
      if (end != std::string::npos && end + line.size() + 1 == at) {
        return true;
      }
    }
    return false;
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    text.append(data, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      text += traits_type::to_char_type(c);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    flushes.push_back(text.size());
    return 0;
  }
};

std::string numbered(int i) {
  return fmt::format("00:00.{:03}  test   •  line {}", i % 1000, i);
}

TEST(LiveOutput, HeldLinesGoOutTogetherAtAFlushOrAFullBufferAndEachLineOneByOne) {
  FlushCounter held;
  std::ostream heldStream(&held);
  FlushCounter each;
  std::ostream eachStream(&each);
  std::string all;
  {
    LiveOutput heldOutput(heldStream, LiveFlushing::held, 1h);
    LiveOutput eachOutput(eachStream, LiveFlushing::eachLine, 1h);
    for (int i = 0; i < 100; ++i) {
      heldOutput.writeLine(numbered(i));
      eachOutput.writeLine(numbered(i));
      all += numbered(i) + "\n";
    }
    EXPECT_EQ(held.text, "") << "nothing goes out before it is asked for";
    EXPECT_EQ(each.text, all);
    EXPECT_EQ(each.flushes.size(), 100u);
    heldOutput.flush();
    EXPECT_EQ(held.text, all);
    EXPECT_EQ(held.flushes, std::vector<std::size_t>{all.size()});

    // More than the buffer holds goes out as it fills, never in the middle of a line.
    for (int i = 100; all.size() < 3 * LiveOutput::kCapacity; ++i) {
      heldOutput.writeLine(numbered(i));
      all += numbered(i) + "\n";
    }
    EXPECT_GE(held.flushes.size(), 3u);
    EXPECT_LE(held.flushes.size(), 4u);
    for (const auto at : held.flushes) {
      EXPECT_EQ(held.text[at - 1], '\n') << at;
    }
  }
  EXPECT_EQ(held.text, all) << "what is held goes out at the end";
}

TEST(LiveOutput, AnUrgentLineGoesOutAtOnceWithAllHeldBeforeIt) {
  FlushCounter out;
  std::ostream stream(&out);
  LiveOutput output(stream, LiveFlushing::held, 1h);
  output.writeLine("one");
  output.write("two\nthree\n");
  output.writeLine("!! broken", true);
  EXPECT_EQ(out.text, "one\ntwo\nthree\n!! broken\n");
  EXPECT_TRUE(out.flushedAfter("!! broken"));
  output.writeLine("after");
  EXPECT_EQ(out.flushes.size(), 1u);
}

TEST(LiveOutput, WhileThePhoneIsBusyWhatWasHeldLongGoesOut) {
  struct Case {
    std::chrono::steady_clock::duration holdLimit;
    bool sent;
  };
  for (const auto& c : {Case{0s, true}, Case{1h, false}}) {
    FlushCounter out;
    std::ostream stream(&out);
    LiveOutput output(stream, LiveFlushing::held, c.holdLimit);
    output.writeLine("held");
    output.flushIfHeldLong();
    EXPECT_EQ(out.text == "held\n", c.sent) << out.text;
  }
}

TEST(LiveOutput, AnotherThreadCanSendWhatEveryLiveOutputHolds) {
  FlushCounter first;
  FlushCounter second;
  std::ostream firstStream(&first);
  std::ostream secondStream(&second);
  LiveOutput one(firstStream, LiveFlushing::held, 1h);
  LiveOutput two(secondStream, LiveFlushing::held, 1h);
  one.writeLine("first");
  two.writeLine("second");
  std::thread([] { LiveOutput::flushEvery(1s); }).join();
  EXPECT_EQ(first.text, "first\n");
  EXPECT_EQ(second.text, "second\n");
}

// A signal that ends the process first lets out what is held, then ends it as it would have.
TEST(LiveOutputDeathTest, ASignalLetsOutWhatIsHeldThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int number : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          cli::showHeldOutputOnSignals();
          LiveOutput output(std::cerr, LiveFlushing::held, 1h);
          output.writeLine("held when the signal came");
          std::raise(number);
          // Ended by now, unless the signal was lost.
          std::this_thread::sleep_for(10s);
        },
        ::testing::KilledBySignal(number), "held when the signal came\n$")
        << number;
  }
}

// Whole runs, their output held as for a pipe.
struct HeldRun {
  FlushCounter out;
  std::ostream stream{&out};
  RunOptions options = appOptions();
  HeldRun() {
    options.live = &stream;
    options.liveFlushing = LiveFlushing::held;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::istringstream text(out.text);
    for (std::string line; std::getline(text, line);) {
      found.push_back(line);
    }
    return found;
  }
  // The line that ends with `end`.
  std::string lineEndingWith(const std::string& end) const {
    for (const auto& line : lines()) {
      if (line.ends_with(end)) {
        return line;
      }
    }
    return {};
  }
};

std::string cycles(int count) {
  std::string text = "open app\nwait 1s\n";
  for (int i = 0; i < count; ++i) {
    text += fmt::format(
        "push voip {{\"id\":\"{:08x}-0000-4000-8000-000000000001\",\"expires\":\"${{now+30s}}\"}}\n"
        "wait 500ms\ncall answer\nwait 1s\ncall end\nwait 1s\n",
        i + 1);
  }
  return text;
}

TEST(LiveOutputRun, ARunOnVirtualTimeIsWrittenInAFewFlushesNotALineAtATime) {
  HeldRun run;
  const auto result = runScenario(cycles(20), "cycles", run.options);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(run.out.text, result.output);
  const auto lines = run.lines().size();
  ASSERT_GT(lines, 400u);
  // Once at the end; a slow build also lets held lines out every tenth of a second.
  EXPECT_LT(run.out.flushes.size(), lines / 10) << lines << " lines";
}

TEST(LiveOutputRun, AFailureOrABrokenRuleIsOutAtOnce) {
  struct Case {
    const char* name;
    Direction direction;
    std::string event;
    std::string end;  // how its line ends
  };
  for (const auto& c :
       {Case{"failure", Direction::failure, "it failed", "✗  it failed"},
        Case{"violation", Direction::violation, "a rule broke", "!! a rule broke"}}) {
    HeldRun run;
    run.options.prepare = [c](Device& device) {
      device.loop().schedule(1500ms, [&device, c] { device.log("test", c.direction, c.event); });
    };
    const auto result =
        runScenario("open app\nwait 1s\nwait 1s\nsay after\nsay the end\n", c.name, run.options);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    const auto line = run.lineEndingWith(c.end);
    ASSERT_NE(line, "") << c.name << "\n" << run.out.text;
    EXPECT_TRUE(run.out.flushedAfter(line)) << c.name;
    EXPECT_FALSE(run.out.flushedAfter(run.lineEndingWith("•  after"))) << "held until the end";
  }
}

TEST(LiveOutputRun, WhatRanIsOutBeforeTheWallClockWaitAndWhileAPageLoops) {
  {
    HeldRun run;
    run.options.realtime = true;
    run.options.settle = Duration::zero();
    const auto result =
        runScenario("say before the wait\nwait 10ms\nsay after it\n", "wait", run.options);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_TRUE(run.out.flushedAfter(run.lineEndingWith("•  before the wait"))) << run.out.text;
  }
  {
    HeldRun run;
    // Long enough for the page's code to be looked at (each tenth of a second of its thread's
    // time) on a loaded machine before time runs out.
    run.options.timeout = 2s;
    const auto result =
        runScenario("open app\nwait 1s\npage run while (true) {}\n", "loop", run.options);
    EXPECT_EQ(result.exitCode, 1);
    // Out while the page looped, before time ran out.
    const auto started = run.lineEndingWith("page runs script  source=\"while (true) {}\"");
    ASSERT_NE(started, "") << run.out.text;
    EXPECT_TRUE(run.out.flushedAfter(started)) << run.out.text;
    EXPECT_TRUE(
        run.out.flushedAfter(run.lineEndingWith("(page run)\"  command=\"page run while "
                                                "(true) {} (line 3)\"")))
        << run.out.text;
  }
}

// The tool as a process, its standard output to `out` (a pipe's end or a file).
pid_t start(int out, const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    // As a shell starts it, whatever this process does with the signals.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::vector<char*> argv{const_cast<char*>(VELTO_VAVO_BINARY)};
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(VELTO_VAVO_BINARY, argv.data());
    ::_exit(127);
  }
  return child;
}

// Reads the pipe until `text` has come, or its end.
std::string readPipeUntil(int fd, const std::string& text) {
  std::string out;
  char chunk[4096];
  while (out.find(text) == std::string::npos) {
    const auto count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) {
      break;
    }
    out.append(chunk, static_cast<std::size_t>(count));
  }
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits, without looking at a clock, until the file holds `text` or its writer has closed it.
std::string readFileUntil(const std::string& path, const std::string& text) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  std::string out = fileText(path);
  char events[4096];
  bool closed = false;
  while (out.find(text) == std::string::npos && !closed) {
    const auto count = ::read(watch, events, sizeof events);
    if (count <= 0) {
      break;
    }
    for (auto at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      closed = closed || (event->mask & IN_CLOSE_WRITE) != 0;
      at += static_cast<int>(sizeof(inotify_event) + event->len);
    }
    out = fileText(path);
  }
  ::close(watch);
  return out;
}

std::size_t countLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(LiveOutputProcess, ARunKilledWhileItWaitsHasShownEveryLineSoFar) {
  const TempFolder folder;
  const std::string lead = "open app\nwait 1s\nsay waiting\n";
  folder.write("lead.scenario", lead);
  folder.write("wait.scenario", lead + "wait 60s\nsay not reached\n");
  // As many lines as the same run makes up to the wait on virtual time (nothing falls due
  // between its second and the wait's end, so the wall clock adds none).
  const auto upToTheWait = runCommandLine({(folder.path() / "lead.scenario").string()});
  ASSERT_EQ(upToTheWait.status, 0) << upToTheWait.err;
  const std::string last = "note   •  waiting\n";
  struct Case {
    const char* name;
    bool toFile;
    int signal;
  };
  for (const auto& c : {Case{"pipe, SIGTERM", false, SIGTERM}, Case{"file, SIGTERM", true, SIGTERM},
                        Case{"pipe, SIGINT", false, SIGINT}}) {
    SCOPED_TRACE(c.name);
    const std::string file = (folder.path() / "out.txt").string();
    int ends[2] = {-1, -1};
    int out = -1;
    if (c.toFile) {
      out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      out = ends[1];
    }
    ASSERT_GE(out, 0);
    const pid_t child = start(out, {"--realtime", (folder.path() / "wait.scenario").string()});
    ASSERT_GT(child, 0);
    ::close(out);
    std::string shown = c.toFile ? readFileUntil(file, last) : readPipeUntil(ends[0], last);
    ::kill(child, c.signal);
    int status = 0;
    ::waitpid(child, &status, 0);
    shown = c.toFile ? fileText(file) : shown + readPipeUntil(ends[0], "\n\n(never)");
    if (!c.toFile) {
      ::close(ends[0]);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_EQ(shown.rfind("seed 1  start ", 0), 0u) << shown;
    EXPECT_TRUE(shown.ends_with(last)) << shown;
    EXPECT_EQ(countLines(shown), countLines(upToTheWait.out)) << shown;
  }
}

TEST(LiveOutputProcess, APipeIsNotWrittenALineAtATime) {
  const TempFolder folder;
  folder.write("cycles.scenario", cycles(20));
  const auto scenario = (folder.path() / "cycles.scenario").string();
  const auto expected = runCommandLine({scenario});
  ASSERT_EQ(expected.status, 0) << expected.err;
  // In packet mode each write is a read of its own (a long one, one per 4 KiB).
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_DIRECT | O_CLOEXEC), 0);
  const pid_t child = start(ends[1], {scenario});
  ASSERT_GT(child, 0);
  ::close(ends[1]);
  std::string out;
  std::size_t reads = 0;
  char chunk[8192];
  for (auto count = ::read(ends[0], chunk, sizeof chunk); count > 0;
       count = ::read(ends[0], chunk, sizeof chunk)) {
    out.append(chunk, static_cast<std::size_t>(count));
    ++reads;
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, expected.out);
  EXPECT_GT(countLines(out), 400u);
  EXPECT_LT(reads, countLines(out) / 4) << countLines(out) << " lines";
}

}  // namespace
}  // namespace velto::sim::scenario
