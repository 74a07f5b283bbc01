// Faults of the simulated phone that misbehaving pages and odd scenarios brought out: timers that
// froze virtual time, the push token in traced values, the system's latency blamed on the app,
// deeply nested scenario JSON, origin ports beyond 16 bits, and the files the tool is given.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/ui.h"
#include "sim/Device.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/push/PushService.h"
#include "sim/scenario/Runner.h"
#include "sim/trace/Trace.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace p = velto::platform;
namespace sc = velto::sim::scenario;

// The host and path come from the app profile, so the page given by runWithPage, the --page
// arguments and the `page serve` lines below all name the same address.
const std::string kHome = "https://" + appProfile().serviceHost + appProfile().homePath;

// ---------------------------------------------------------------------------------------------
// Timers.

// A document host whose timers the test fires one at a time, recording each delay asked for.
class SteppedHost : public DocumentHost {
 public:
  // Dereferences the parsed address without a check, so kHome has to be a well-formed URL.
  platform::URL url() const override { return *platform::URL::fromString(kHome); }
  platform::SecurityOrigin origin() const override { return {"https", "app.velto.example", 0}; }
  std::vector<std::string> messageHandlerNames() const override { return {}; }
  void postMessage(const std::string&, p::JSONValue, std::optional<p::FrameInfo>) override {}
  void navigate(const std::string&, p::NavigationType) override {}
  // Only records and queues: the delay is cut to whole milliseconds and never waited for, and the
  // callback runs when fireNext gets to it. The id is the number of delays recorded so far, so the
  // first timer is 1 and ids stay distinct as long as `delays` is not shortened in between.
  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override {
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    due.push_back(std::move(callback));
    return delays.size();
  }
  // A cleared timer stays in `due` and would still fire; the scripts run on this host clear none.
  void clearTimeout(std::uint64_t) override {}
  void log(const std::string&) override {}
  void pageError(const PageError&) override {}
  // A constant seed keeps whatever the page draws at random the same from run to run.
  std::uint64_t randomSeed() override { return 1; }

  // Fires the oldest pending timer; false when none is pending.
  bool fireNext() {
    if (due.empty()) {
      return false;
    }
    // The callback leaves the queue before it runs, because running it usually sets the next
    // timer: while it runs, `due` holds just the timers still pending.
    auto next = std::move(due.front());
    due.pop_front();
    next();
    return true;
  }

  // Milliseconds in the order asked for. Firing a timer removes it from `due` but leaves its delay
  // here, so this stays the whole record of the run.
  std::vector<long long> delays;
  std::deque<std::function<void()>> due;
};

// Looks at what the document asks of its host rather than at when callbacks run, so the raised
// delay is seen directly and no clock has to move.
TEST(SimFaults, NestedTimersRunNoSoonerThanFourMillisecondsBeyondFiveLevels) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<long long> delays;  // the first ten the page asks of the host
  };
  // Entry n is asked for from inside n nested callbacks. The first is set by the page itself and
  // the next five from callbacks one to five deep, so these six keep their zero; the seventh, set
  // from the sixth callback, is the first to be raised to 4.
  const std::vector<long long> clamped{0, 0, 0, 0, 0, 0, 4, 4, 4, 4};
  const std::vector<Case> cases{
      {"a zero timeout chain", "function f() { setTimeout(f, 0); } setTimeout(f, 0);", clamped},
      {"a zero interval, nested from its second run", "setInterval(function () {}, 0);", clamped},
      {"an unreadable delay is zero", "function f() { setTimeout(f, 'x'); } f();", clamped},
      {"a short delay is raised too",
       "function f() { setTimeout(f, 2); } setTimeout(f, 2);",
       {2, 2, 2, 2, 2, 2, 4, 4, 4, 4}},
      {"a delay of four or more stays",
       "function f() { setTimeout(f, 10); } setTimeout(f, 10);",
       {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      // Timers set outside any timer start again at the first level.
      {"siblings are not nested",
       "for (let i = 0; i < 10; i++) { setTimeout(function () {}, 0); }",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    RunLoop loop;
    // The loop, its scope and the host are declared before the page that uses them, so they are
    // destroyed after it.
    ScopedCurrentRunLoop current{loop};
    SteppedHost host;
    JsDocument page(host, c.source, "page.js");
    page.start();
    // A chain asks for one delay on start and one more for each of the ten firings, eleven in all.
    // The siblings ask for all ten on start, and their firings add none. The loop ends early if
    // nothing is pending.
    for (int i = 0; i < 10 && host.fireNext(); ++i) {
    }
    // Cuts a chain's eleventh delay off. The minimum matters: a plain resize to ten would pad a
    // short record with zeros, and the sibling case would then pass with timers missing.
    host.delays.resize(std::min<std::size_t>(host.delays.size(), 10));
    EXPECT_EQ(host.delays, c.delays) << c.name;
  }
}

// If a self-renewing zero timer always fell due at the same instant, the run loop would go on
// firing it and the wait after it would never end.
TEST(SimFaults, ZeroDelayTimersLetVirtualTimeMove) {
  for (const char* line : {"page run setInterval(function(){}, 0)",
                           "page run (function f(){ setTimeout(f, 0); })()"}) {
    // The two waits add up to two seconds, so the console line stamped 00:02.000 shows that the
    // clock went the whole way while the timer kept renewing itself. The `expect no anything` line
    // between them asks that the busy timer leaves nothing of its own in the timeline.
    const auto result = sc::runScenario(
        std::string("open app\nwait 1s\n") + line +
            "\nwait 1s\nexpect no anything\npage run console.log('at', Date.now() % 100000)\n",
        "t", appOptions());
    EXPECT_EQ(result.exitCode, 0) << line << "\n" << result.errors;
    EXPECT_NE(result.timeline.find("00:02.000  web    •  page console  text=\"at "),
              std::string::npos)
        << line << "\n"
        << result.timeline;
  }
}

// ---------------------------------------------------------------------------------------------
// The push token.

// Runs `page` at the home address, in text and as JSON lines; what the run printed.
std::vector<std::string> runWithPage(const std::string& page, const std::string& scenario) {
  // The outputs keep the order of the formats, text first. Options are built afresh for each run,
  // so the page is added once to each.
  std::vector<std::string> outputs;
  for (auto format : {sc::Format::text, sc::Format::jsonl}) {
    auto options = appOptions();
    options.format = format;
    options.pages.push_back(sim::PageSource::script(kHome, page, "page.js"));
    const auto result = sc::runScenario(scenario, "t", options);
    // A failed run is reported without stopping, so its output still reaches the caller's checks.
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    outputs.push_back(result.output);
  }
  return outputs;
}

// The page hands the token on in four ways, and each must leave the shortened form in the expected
// event and the full form nowhere in either output format.
TEST(SimFaults, TheWholePushTokenShowsNowhereInTheTimeline) {
  struct Case {
    const char* name;
    const char* registerDevice;  // the page's veltoTalkRegisterDevice
    const char* where;           // the event that carries the token's start
  };
  const std::vector<Case> cases{
      {"returned", "(provider, token) => token", "script finished"},
      {"returned inside a value", "(provider, token) => ({got: [token, token]})",
       "script finished"},
      {"logged", "(provider, token) => { console.log('token is', token); }", "page console"},
      {"thrown", "(provider, token) => { throw new Error(token); }", "script finished"},
  };
  // A token of 32 bytes is written as 64 hex digits, so both the boot token and the run of 64 'c'
  // characters below would match if printed whole. The search finds it anywhere in the output,
  // also inside quotes or a longer value.
  const std::regex wholeToken("[0-9a-fA-F]{64}");
  for (const auto& c : cases) {
    // The script first defines the function that receives the token and then asks to register, so
    // the function exists when the answer comes. The scenario posts the same request again once
    // the second token has been issued.
    const std::string page =
        std::string("window.veltoTalkRegisterDevice = ") + c.registerDevice +
        ";\nwindow.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: "
        "'register'}));\n";
    // The boot token, then one the service issues later.
    const auto outputs = runWithPage(
        page, "open app\nwait 1s\npush token " + std::string(64, 'c') +
                  "\nwait 1s\npage run window.webkit.messageHandlers.veltoTalk.postMessage("
                  "'{\"type\":\"register\"}')\nwait 1s\n");
    for (const auto& output : outputs) {
      EXPECT_FALSE(std::regex_search(output, wholeToken)) << c.name << "\n" << output;
      std::istringstream lines(output);
      int shortened = 0;
      for (std::string line; std::getline(lines, line);) {
        // A line counts when it is the expected event and carries the first eight digits of either
        // token followed by the ellipsis. It counts once however many copies it holds, as with the
        // value that has the token twice.
        if (line.find(c.where) != std::string::npos &&
            (line.find("8b1d6459…") != std::string::npos ||
             line.find("cccccccc…") != std::string::npos)) {
          ++shortened;
        }
      }
      // Two registrations, one for each token, should give at least two such lines. This also
      // keeps the check above from passing just because the page never received a token.
      EXPECT_GE(shortened, 2) << c.name << "\n" << output;
    }
  }
}

TEST(SimFaults, IssuedTokensAreShortenedInEveryFieldAndTheEventText) {
  // No app and no scenario here: the test writes its own event through the device's log and reads
  // back what the trace stored.
  Device device(DeviceOptions{});
  const std::string issued = "0123456789abcdef0123456789abcdef";
  // The same sixteen bytes that `issued` spells as 32 hex digits. The token has to be issued
  // before the log call, since the trace can shorten only what it knows to be a token.
  device.pushService().issueToken({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45,
                                   0x67, 0x89, 0xab, 0xcd, 0xef});
  device.log("web", Direction::world, "said " + issued,
             {{"text", "before " + issued + " and " + issued}, {"other", "0123456789ab"}});
  const auto& event = device.trace().events().back();
  // Eight digits and an ellipsis are left of the token, and the words around it stay.
  EXPECT_EQ(event.event, "said 01234567…");
  // Both copies in one field are shortened, not just the first.
  EXPECT_EQ(event.fields.at(0).value, "before 01234567… and 01234567…");
  EXPECT_EQ(event.fields.at(1).value, "0123456789ab");  // a start alone is no token
}

// ---------------------------------------------------------------------------------------------
// The push rule and the system's latency.

class NoCallCallbacks : public p::CallProviderDelegate {
 public:
  // These callbacks are empty, so an action on the call would be neither fulfilled nor failed. The
  // runs that use them answer no call; the provider just needs a delegate.
  void providerDidReset(p::CallProvider&) override {}
  void performAnswerCallAction(p::CallProvider&, std::shared_ptr<p::AnswerCallAction>) override {}
  void performEndCallAction(p::CallProvider&, std::shared_ptr<p::EndCallAction>) override {}
  void timedOutPerformingAction(p::CallProvider&, std::shared_ptr<p::CallAction>) override {}
};

// Reports every push as a call and never calls the push's completion.
class ReportsAndForgets final : public p::ApplicationDelegate,
                                public p::PushRegistryDelegate,
                                public std::enable_shared_from_this<ReportsAndForgets> {
 public:
  // The provider is set up before the registry because the push handler uses it, and the push
  // types are asked for last, when both delegates are in place.
  bool didFinishLaunchingWithOptions(p::Application&, const p::LaunchOptions&) override {
    auto& system = p::System::current();
    provider_ = system.makeCallProvider(p::ProviderConfiguration{});
    provider_->setDelegate(callbacks_, system.mainQueue());
    registry_ = system.makePushRegistry(system.mainQueue());
    // weak_from_this yields a usable pointer only while a shared_ptr owns this object, which is
    // why the test's makeAppDelegate builds it with make_shared.
    registry_->setDelegate(weak_from_this());
    registry_->setDesiredPushTypes({p::PushType::voIP});
    return true;
  }
  void didUpdatePushCredentials(p::PushRegistry&, const p::PushCredentials&, p::PushType) override {
  }
  void didInvalidatePushTokenForType(p::PushRegistry&, p::PushType) override {}
  // The completion parameter is left unnamed and so is dropped when the callback returns. The
  // report is still made inside the callback, which keeps the reporting rule; what remains broken
  // is the completion rule alone.
  void didReceiveIncomingPushWithPayload(p::PushRegistry&, const p::PushPayload&, p::PushType,
                                         std::function<void()>) override {
    provider_->reportNewIncomingCallWithUUID(p::System::current().makeUUID(), p::CallUpdate{},
                                             [](std::optional<p::Error>) {});
  }

 private:
  std::shared_ptr<NoCallCallbacks> callbacks_ = std::make_shared<NoCallCallbacks>();
  std::shared_ptr<p::CallProvider> provider_;
  std::shared_ptr<p::PushRegistry> registry_;
};

// The expiry lies ninety seconds ahead, well past the 31 second latency, so the call has not
// expired when the system's answer comes.
const char* const kPush =
    "push voip {\"id\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\"expires\":\"${now+90s}\"}\n";

// The push arrives at 00:01 and the system answers the report at 00:32, which is 31 seconds later
// and so past the thirty second limit. The app can complete only then, and does so at once, so no
// violation may be traced.
TEST(SimFaults, TheSystemsLatencyIsNotBlamedOnTheApp) {
  const auto result =
      sc::runScenario(std::string("open app\nwait 1s\ncall latency 31s\n") + kPush + "wait 40s\n",
                      "t", appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  // The timeline marks violations with "!!", so its absence means that no rule was broken, not
  // just the push rule.
  EXPECT_EQ(result.timeline.find("!!"), std::string::npos) << result.timeline;
  EXPECT_NE(result.timeline.find("00:32.000  push   →  push completion"), std::string::npos)
      << result.timeline;
}

// A second push, reported as an extra call behind a faster call screen, is answered first: the
// first push is still waiting for the answer to its own report, not the app.
TEST(SimFaults, AnotherReportsAnswerDoesNotStandForThePushsOwn) {
  // The first push arrives at 00:01.000 and its report is answered at 00:32.000. The second
  // arrives at 00:01.300 and is answered at 00:03.300. If that answer counted for the first push,
  // its deadline would stay at 00:31.000 and pass a second before the app could complete it.
  const auto result = sc::runScenario(
      std::string("open app\nwait 1s\ncall latency 31s\n") + kPush +
          "wait 300ms\ncall latency 2s\n"
          "push voip {\"id\":\"9b2e8f7a-1c3d-4e5f-8a9b-0c1d2e3f4a5b\",\"expires\":\"${now+5s}\"}\n"
          "wait 40s\n",
      "t", appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.timeline.find("!!"), std::string::npos) << result.timeline;
}

// An answer within thirty seconds of the push does not move the deadline: with 29s it comes at
// 00:30.000 and leaves the app one second. An answer after that starts a new thirty seconds, so
// with 31s the deadline is 00:32 plus thirty, 01:02.
TEST(SimFaults, ThePushDeadlineCountsFromTheSystemsAnswerWhenThatComesLater) {
  struct Case {
    const char* latency;
    const char* violationAt;  // the push arrives at 00:01.000
  };
  const std::vector<Case> cases{
      {"300ms", "00:31.000"},  // answered in time: thirty seconds from the push
      {"29s", "00:31.000"},
      {"31s", "01:02.000"},  // thirty seconds from the answer at 00:32
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    // Replaces the usual app with one that never completes, so each case is bound to end in a
    // violation and only its time differs.
    options.makeAppDelegate = [] { return std::make_shared<ReportsAndForgets>(); };
    const auto result = sc::runScenario(
        std::string("open app\nwait 1s\ncall latency ") + c.latency + "\n" + kPush + "wait 90s\n",
        "t", options);
    // A violation alone makes the run fail with 1.
    EXPECT_EQ(result.exitCode, 1) << c.latency;
    EXPECT_NE(result.timeline.find(std::string(c.violationAt) +
                                   "  push   !! push completion was not called in time"),
              std::string::npos)
        << c.latency << "\n"
        << result.timeline;
    // Each push may be complained about once. With 31s, a deadline that ran from the push and
    // again from the answer would show up twice, at 00:31 and at 01:02.
    std::size_t count = 0;
    for (auto at = result.timeline.find("not called in time"); at != std::string::npos;
         at = result.timeline.find("not called in time", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << c.latency;
  }
}

// ---------------------------------------------------------------------------------------------
// The scenario language.

std::string nested(int depth) {
  // A depth of 3 gives [[[]]]. A depth of 0 gives an empty string, which is no JSON value, so
  // callers that wrap the result must ask for at least 1.
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The errors of `text` parsed as the file "f.scenario", one a line.
std::string parseErrors(const std::string& text) {
  // Only parses and never runs the scenario. An empty result means that the text was accepted.
  const auto parsed = sc::parse(text, "f.scenario", appProfile());
  std::string out;
  for (const auto& error : parsed.errors) {
    out += error.text() + "\n";
  }
  return out;
}

TEST(SimFaults, ScenarioJsonDeeperThanTheLimitIsRefusedWithItsLine) {
  // Each command's line with its value nested `depth` levels deep.
  const std::vector<std::pair<const char*, std::function<std::string(int)>>> commands{
      {"push voip", [](int depth) { return "push voip {\"a\":" + nested(depth - 1) + "}"; }},
      {"page post", [](int depth) { return "page post " + nested(depth); }},
      {"page post-value",
       [](int depth) { return "page post-value {\"a\":" + nested(depth - 1) + "} subframe"; }},
      {"bundle info", [](int depth) { return "bundle info Key " + nested(depth); }},
  };
  for (const auto& [name, line] : commands) {
    EXPECT_EQ(parseErrors("say first\n" + line(64) + "\n"), "") << name;
    // 65 is the first depth past the limit. 100000 is deep enough to endanger the stack of a
    // reader that recursed before it checked.
    for (int depth : {65, 100000}) {
      const auto errors = parseErrors("say first\n" + line(depth) + "\n");
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix. The messages quote 200 characters at most, as an error could repeat the huge line.
      EXPECT_EQ(errors.rfind("f.scenario:2: ", 0), 0u) << name << ": " << errors.substr(0, 200);
      EXPECT_NE(errors.find("nested deeper than 64 levels"), std::string::npos)
          << name << ": " << errors.substr(0, 200);
    }
  }
}

TEST(SimFaults, OriginPortsBeyondSixteenBitsAreRefused) {
  struct Case {
    const char* port;
    bool accepted;
  };
  // The refused ports also catch narrowing before the range check: 65536 would wrap to 0 in
  // sixteen bits, and 4294967739 is 2^32 + 443, which would wrap to 443 in thirty-two. A leading
  // zero is allowed.
  const std::vector<Case> cases{
      {"65535", true},  {"443", true},     {"0443", true},        {"65536", false},
      {"99999", false}, {"100000", false}, {"4294967739", false},
  };
  for (const auto& c : cases) {
    for (const char* command : {"page post hello from ", "page post-value 1 from "}) {
      const auto errors =
          parseErrors(std::string(command) + "https://app.velto.example:" + c.port + "\n");
      if (c.accepted) {
        EXPECT_EQ(errors, "") << c.port;
      } else {
        // The whole text is compared, so there is exactly one error and it repeats the port as it
        // was written.
        EXPECT_EQ(errors, std::string("f.scenario:1: bad origin 'https://app.velto.example:") +
                              c.port + "': a port is a number from 0 to 65535\n")
            << c.port;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The files the tool is given.

TEST(SimFaults, AFileThatCannotBeReadIsAnErrorInOneLineSayingWhy) {
  const TempFolder folder;
  const std::string dir = (folder.path() / "pages").string();
  folder.write("ok.scenario", "open app\n");
  const std::string ok = (folder.path() / "ok.scenario").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the second case a good scenario comes before the folder, and the run must still print
  // nothing to its output: an unreadable file stops the tool before any scenario has shown
  // results.
  const std::vector<Case> cases{
      {{dir}, "velto-vavo: cannot read " + dir + ": it is a folder\n"},
      {{ok, dir}, "velto-vavo: cannot read " + dir + ": it is a folder\n"},
      {{"--page", kHome + "=" + dir, ok},
       "velto-vavo: --page: cannot read " + dir + ": it is a folder (see --help)\n"},
      // What the system says, so the user knows which of the mistakes it is.
      {{dir + "/missing.scenario"},
       "velto-vavo: cannot read " + dir + "/missing.scenario: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    // Status 2 stands for input the tool could not use, apart from the 1 of a scenario that ran
    // and broke a rule.
    EXPECT_EQ(run.status, 2) << c.args.front();
    EXPECT_EQ(run.err, c.error) << c.args.front();
    EXPECT_EQ(run.out, "") << c.args.front();
  }
  // A scenario's `page serve` of a folder fails its line.
  folder.write("serve.scenario", "page serve " + kHome + " pages\n");
  // The bad path stands inside the scenario this time, so the error names that file and its line,
  // not the argument.
  const auto run = runCommandLine({(folder.path() / "serve.scenario").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("serve.scenario:1: cannot read the page script"), std::string::npos)
      << run.err;
}

TEST(SimFaults, AByteOrderMarkAtTheStartOfAFileIsSkipped) {
  const TempFolder folder;
  // The three bytes of the UTF-8 byte order mark.
  const std::string mark = "\xEF\xBB\xBF";
  folder.write("page.js", mark + "console.log('page ran');\n");
  // The expected text is what page.js logs, so the run passes only if the marked page and the
  // marked scenario were both read properly.
  folder.write("bom.scenario",
               mark + "open app\nwait 1s\nexpect page console  text=\"page ran\"\n");
  folder.write("serve.scenario",
               mark + "page serve " + kHome +
                   " page.js\nopen app\nwait 1s\nexpect page console  text=\"page ran\"\n");
  const std::string page = (folder.path() / "page.js").string();
  // The page script reaches the tool in two ways, through --page and through `page serve`, and
  // each pairs it with a scenario that starts with a mark as well.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--page", kHome + "=" + page, (folder.path() / "bom.scenario").string()},
           {(folder.path() / "serve.scenario").string()},
       }) {
    const auto run = runCommandLine(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Nothing but the verdict.
    EXPECT_TRUE(run.err.starts_with("PASS ")) << run.err;
    // The first line break is also the last character, so the verdict is the only line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  // The mark is skipped only at the very start: elsewhere it is text of the line.
  EXPECT_NE(parseErrors("open app\n" + mark + "open app\n"), "");
}

}  // namespace
}  // namespace velto::sim
