// The bridge contract's checker: each rule a page's message or a push can break gives its line,
// valid ones give none, and what it knows of the app's state it reads from the timeline.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "pack/contract/BridgeRules.h"
#include "pack/contract/Checker.h"
#include "sim/cli/Options.h"
#include "support/Scenarios.h"

namespace velto::sim::contract {
namespace {

using namespace velto::testing;
namespace p = velto::platform;

const std::string kHost = VELTO_SERVICE_HOST;
constexpr double kNow = 1767225600000.0;  // the phone's default start, in ms
const std::string kCall = "0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47";
const std::string kOther = "5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f";

p::FrameInfo mainFrame(std::string protocol = "https", std::string host = kHost, int port = 0) {
  return {true, {std::move(protocol), std::move(host), port}};
}

// A text message of exactly `bytes` bytes: a register padded with a key of its own.
std::string registerOfSize(std::size_t bytes) {
  const std::string head = R"({"type":"register","pad":")";
  return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

// A message body: text as posted, or a value posted as it is.
struct Body {
  Body(const char* text) : value(boost::json::string(text)) {}
  Body(const std::string& text) : value(boost::json::string(text)) {}
  Body(p::JSONValue posted) : value(std::move(posted)) {}
  p::JSONValue value;
};

TEST(ContractMessages, EachBrokenRuleNamesItselfAndValidMessagesNone) {
  struct Case {
    std::string name;
    Body body;
    p::FrameInfo frame;
    std::optional<std::string> current;
    std::optional<std::string> finding;
  };
  const std::string ring = R"({"type":"ring","id":")" + kCall + R"(","expires":)";
  const std::string ahead = "1767225630000";
  const std::vector<Case> cases{
      {"register", R"({"type":"register"})", mainFrame(), {}, {}},
      {"register needs no valid id", R"({"type":"register","id":7})", mainFrame(), {}, {}},
      {"register from port 443", R"({"type":"register"})", mainFrame("https", kHost, 443), {}, {}},
      {"ring", ring + ahead + "}", mainFrame(), {}, {}},
      {"ring as video", ring + ahead + R"(,"video":true})", mainFrame(), {}, {}},
      {"exactly 512 bytes", registerOfSize(512), mainFrame(), {}, {}},
      {"connected, id in capitals",
       R"({"type":"connected","id":"0C8A4F3E-91D2-4B7A-8E15-6F2D9A0B3C47"})",
       mainFrame(),
       kCall,
       {}},
      {"ended", R"({"type":"ended","id":")" + kCall + "\"}", mainFrame(), kCall, {}},
      {"subframe",
       R"({"type":"register"})",
       {false, {"https", kHost, 0}},
       {},
       "dropped: not from the main frame"},
      {"http",
       R"({"type":"register"})",
       mainFrame("http"),
       {},
       "dropped: not an https page (http)"},
      {"sign-in host",
       R"({"type":"register"})",
       mainFrame("https", "accounts.velto.example"),
       {},
       "dropped: from accounts.velto.example, only " + kHost + " is heard"},
      {"other port",
       R"({"type":"register"})",
       mainFrame("https", kHost, 8443),
       {},
       "dropped: port 8443, only the default port or 443 is heard"},
      {"513 bytes", registerOfSize(513), mainFrame(), {}, "dropped: 513 bytes, more than 512"},
      {"600 bytes of two-byte letters",
       R"({"type":"register","pad":")" +
           [] {
             std::string pad;
             for (int i = 0; i < 286; ++i) {
               pad += "é";
             }
             return pad;
           }() +
           "\"}",
       mainFrame(),
       {},
       "dropped: 600 bytes, more than 512"},
      {"an object",
       boost::json::parse(R"({"type":"register"})"),
       mainFrame(),
       {},
       "dropped: an object, not text: post JSON.stringify(message)"},
      {"a number", p::JSONValue(5), mainFrame(), {}, "dropped: a number, not text"},
      {"not JSON", "ring", mainFrame(), {}, "dropped: not JSON"},
      {"an array", "[1]", mainFrame(), {}, "dropped: the JSON is an array, not an object"},
      {"no type", "{}", mainFrame(), {}, "dropped: no type"},
      {"type a number",
       R"({"type":1})",
       mainFrame(),
       {},
       "dropped: type is a number, text is needed"},
      {"type in capitals",
       R"({"type":"Ring"})",
       mainFrame(),
       {},
       "dropped: its type is not register, ring, connected or ended (exactly)"},
      {"no id", R"({"type":"ring","expires":1767225630000})", mainFrame(), {}, "dropped: no id"},
      {"id a number", R"({"type":"ended","id":5})", mainFrame(), kCall,
       "dropped: id is a number, text is needed"},
      {"id in braces", R"({"type":"connected","id":"{)" + kCall + "}\"}", mainFrame(), kCall,
       "dropped: id is not a call identifier (8-4-4-4-12 hexadecimal digits)"},
      {"expires as text",
       ring + "\"" + ahead + "\"}",
       mainFrame(),
       {},
       "dropped: expires is text, a number is needed"},
      {"no expires",
       R"({"type":"ring","id":")" + kCall + "\"}",
       mainFrame(),
       {},
       "dropped: no expires"},
      {"expires in seconds",
       ring + "1767225630}",
       mainFrame(),
       {},
       "dropped: expires is not ahead (seconds? milliseconds are needed)"},
      {"expires now",
       ring + "1767225600000}",
       mainFrame(),
       {},
       "dropped: expires is not ahead of the phone's clock"},
      {"ring during a call", R"({"type":"ring","id":")" + kOther + R"(","expires":)" + ahead + "}",
       mainFrame(), kCall, "ignored: a call is current"},
      {"ring of the current call", ring + ahead + "}", mainFrame(), kCall,
       "ignored: a call is current (this very one)"},
      {"video as text",
       ring + ahead + R"(,"video":"true"})",
       mainFrame(),
       {},
       "heard as an audio call: video is text, only the Boolean true rings video"},
      {"connected without a call",
       R"({"type":"connected","id":")" + kCall + "\"}",
       mainFrame(),
       {},
       "dropped: no call is current"},
      {"ended for another call", R"({"type":"ended","id":")" + kOther + "\"}", mainFrame(), kCall,
       "dropped: not the current call"},
  };
  for (const auto& c : cases) {
    const World world{kHost, kNow, c.current};
    EXPECT_EQ(checkMessage({"veltoTalk", c.body.value, c.frame}, world), c.finding) << c.name;
  }
}

TEST(ContractMessages, AFindingNeverCarriesTheBody) {
  const std::string secret(40, 'a');
  const World world{kHost, kNow, {}};
  const platform::ScriptMessage message{
      "veltoTalk", Body(R"({"type":")" + secret + "\\nx\"}").value, mainFrame()};
  const auto finding = checkMessage(message, world);
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->find("aaaa"), std::string::npos) << *finding;
  EXPECT_EQ(finding->find('\n'), std::string::npos) << *finding;
  // The type the page wrote goes beside it, shortened.
  EXPECT_EQ(unknownType(message), std::string(24, 'a') + "…");
}

TEST(ContractPushes, EachFallbackNamesItselfAndAReadablePushNone) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> current;
    std::vector<std::string> findings;
  };
  const std::string id = R"("id":")" + kCall + "\"";
  const std::string shortest = "the call rings 0.1 s";
  const std::string ownId = "the app gives the call an identifier of its own";
  const std::vector<Case> cases{
      {"readable", "{" + id + R"(,"expires":"1767225630000"})", {}, {}},
      {"fraction and exponent", "{" + id + R"(,"expires":"1.76722563e12"})", {}, {}},
      {"pushed again for the current call", "{" + id + R"(,"expires":"1767225630000"})", kCall, {}},
      {"expires a number",
       "{" + id + R"(,"expires":1767225630000})",
       {},
       {"push: expires is not text, " + shortest}},
      {"no expires", "{" + id + "}", {}, {"push: no expires, " + shortest}},
      {"a leading blank",
       "{" + id + R"(,"expires":" 1767225630000"})",
       {},
       {"push: expires is not a number written as text, " + shortest}},
      {"a unit",
       "{" + id + R"(,"expires":"1767225630000ms"})",
       {},
       {"push: expires is not a number written as text, " + shortest}},
      {"in seconds",
       "{" + id + R"(,"expires":"1767225630"})",
       {},
       {"push: expires is not ahead, " + shortest}},
      {"no id", R"({"expires":"1767225630000"})", {}, {"push: no id, " + ownId}},
      {"id a number",
       R"({"id":7,"expires":"1767225630000"})",
       {},
       {"push: id is not text, " + ownId}},
      {"id without hyphens",
       R"({"id":"0c8a4f3e91d24b7a8e156f2d9a0b3c47","expires":"1767225630000"})",
       {},
       {"push: id is not a call identifier, " + ownId}},
      {"video",
       "{" + id + R"(,"expires":"1767225630000","video":true})",
       {},
       {"push: video is not read, the call rings as an audio call"}},
      {"during a call",
       "{" + id + R"(,"expires":"1767225630000"})",
       kOther,
       {"push: a call is current, this one is shown and ended at once; the page never hears of "
        "it"}},
      {"everything at once",
       R"({"expires":5,"video":true})",
       kOther,
       {"push: no id, " + ownId, "push: expires is not text, " + shortest,
        "push: video is not read, the call rings as an audio call",
        "push: a call is current, this one is shown and ended at once; the page never hears of "
        "it"}},
  };
  for (const auto& c : cases) {
    const World world{kHost, kNow, c.current};
    EXPECT_EQ(checkPush(boost::json::parse(c.payload).as_object(), world), c.findings) << c.name;
  }
}

// The contract lines of a run, one a string (text and fields, without the time).
std::vector<std::string> contractLines(const std::string& timeline) {
  std::vector<std::string> out;
  std::istringstream lines(timeline);
  for (std::string line; std::getline(lines, line);) {
    const std::string marker = "  contract •  ";
    if (const auto at = line.find(marker); at != std::string::npos) {
      out.push_back(line.substr(at + marker.size()));
    }
  }
  return out;
}

const std::string kScripted = "page scripted https://" + kHost + "/app\nopen app\nwait 1s\n";

TEST(ContractChecker, ReadsTheCallAndTheSignInFromTheTimeline) {
  struct Case {
    std::string name;
    std::string scenario;
    std::vector<std::string> lines;
  };
  const std::string push = "push voip {\"id\":\"" + kCall + "\",\"expires\":\"${now+30s}\"}\n";
  const std::string subframeRegister = "page post {\"type\":\"register\"} subframe\n";
  const std::string ring =
      "page post {\"type\":\"ring\",\"id\":\"" + kOther + "\",\"expires\":${now+30s}}\n";
  const std::string waiting =
      "dropped: not from the main frame  waiting=\"answer held until the page registers\"";
  const std::vector<Case> cases{
      {"an answer waits for the page's register",
       kScripted + push + "call answer\n" + subframeRegister,
       {waiting}},
      {"a register ends the wait",
       kScripted + push + "call answer\npage post {\"type\":\"register\"}\n" + subframeRegister,
       {"dropped: not from the main frame"}},
      {"a navigation signs the page out again",
       kScripted + push +
           "page post {\"type\":\"register\"}\ntap link /app\nwait 1s\ncall answer\n" +
           subframeRegister,
       {waiting}},
      {"a pushed call is current", kScripted + push + ring, {"ignored: a call is current"}},
      {"an ended call is not",
       kScripted + push + "call end\nwait 1s\n" + ring + "page post {\"type\":\"ended\",\"id\":\"" +
           kCall + "\"}\n",
       {"dropped: not the current call"}},
      {"a reset ends the call", kScripted + push + "call reset\nwait 1s\n" + ring, {}},
      {"a push during a page's call",
       kScripted + ring + push,
       {"push: a call is current, this one is shown and ended at once; the page never hears of "
        "it"}},
  };
  for (const auto& c : cases) {
    const auto result = sim::scenario::runScenario(c.scenario, c.name, appOptions());
    EXPECT_EQ(contractLines(result.timeline), c.lines) << c.name << "\n" << result.timeline;
  }
}

// A page that lacks a function and one whose function says no look the same to the app; only
// the first gets a line, one per function the app found missing.
TEST(ContractChecker, NamesEachFunctionThePageLacksWhenTheAppCallsIt) {
  struct Case {
    std::string name;
    std::string page;  // after it registers
    std::vector<std::string> lines;
  };
  const std::string answered = "push voip {\"id\":\"" + kCall +
                               "\",\"expires\":\"${now+30s}\"}\nwait 1s\ncall answer\nwait 1s\n";
  const std::vector<Case> cases{
      {"no function at all",
       "",
       {"the page has no veltoTalkRegisterDevice: the page never gets the push token",
        "the page has no veltoTalkWakeAction: the answer fails"}},
      {"functions that answer false",
       "window.veltoTalkRegisterDevice = () => {};\n"
       "window.veltoTalkWakeAction = async () => false;\n",
       {}},
      {"a wake action only",
       "window.veltoTalkWakeAction = async () => false;\n",
       {"the page has no veltoTalkRegisterDevice: the page never gets the push token"}},
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    options.pages.push_back(
        sim::PageSource::script("https://" + kHost + "/app",
                                c.page + "window.webkit.messageHandlers.veltoTalk.postMessage("
                                         "JSON.stringify({type: 'register'}));\n",
                                "page.js"));
    const auto result =
        sim::scenario::runScenario("open app\nwait 1s\n" + answered, c.name, options);
    EXPECT_EQ(contractLines(result.timeline), c.lines) << c.name << "\n" << result.timeline;
  }
}

TEST(ContractChecker, NoContractWritesNoneAndGoldensAreComparedWithoutThem) {
  const std::string scenario = kScripted + "page post {\"type\":\"Ring\"}\n";
  const auto written = sim::scenario::runScenario(scenario, "on", appOptions());
  ASSERT_EQ(contractLines(written.timeline).size(), 1u) << written.timeline;

  std::vector<std::string> args{"velto-vavo", "--no-contract", "x.scenario"};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  int status = 0;
  auto options =
      cli::readOptions(static_cast<int>(argv.size()), argv.data(), appProfile(), &status);
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->contract);
  auto run = options->run;
  run.makeAppDelegate = appOptions().makeAppDelegate;
  const auto hidden = sim::scenario::runScenario(scenario, "off", run);
  EXPECT_TRUE(contractLines(hidden.timeline).empty()) << hidden.timeline;
  EXPECT_EQ(withoutContractLines(written.timeline), hidden.timeline);

  args = {"velto-vavo", "--no-contract", "--update", "x.scenario"};
  argv.clear();
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  EXPECT_FALSE(cli::readOptions(static_cast<int>(argv.size()), argv.data(), appProfile(), &status));
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace velto::sim::contract
