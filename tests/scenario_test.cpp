/*
 * Plays scenario texts against a simulated phone and checks the three stages they pass through:
 * parsing into commands, running them with an app delegate, and writing the trace as text, JSON
 * lines or a Mermaid diagram. Parser tests call parse, parseLine or the value readers directly,
 * while run tests hand text and RunOptions to runScenario and read its exit code, errors, timeline
 * and output. Exit code 0 means a clean run, 1 a broken expectation, platform rule or golden
 * timeline, and 2 a scenario or command line that was refused. Times are the simulated clock's, so
 * exact stamps and placeholder values can be compared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "app/AppDelegate.h"
#include "controller/TalkController.h"
#include "demo/DemoScenario.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "sim/scenario/Output.h"
#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "sim/web/js/JsPage.h"
#include "support/AppProfile.h"

namespace velto::sim::scenario {
namespace {

using namespace std::chrono_literals;
namespace p = velto::platform;

// The host of the service's pages. It is also the origin that page messages carry when a scenario
// line has no 'from' clause.
const std::string kHost = VELTO_SERVICE_HOST;

// Options shared by the run tests. A test that depends on another seed, start, format or page set
// changes its own copy, so nothing carries over to the next test.
RunOptions appOptions(std::uint64_t seed = 1) {
  RunOptions options;
  options.app = testing::appProfile();
  options.seed = seed;
  // A factory instead of a finished delegate: each call makes a new AppDelegate, so two runs with
  // the same options do not share one delegate's state.
  options.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
  return options;
}

// An app that registers for VoIP pushes and then ignores them: it breaks the platform's push rule.
class IgnoresPushes final : public p::ApplicationDelegate,
                            public p::PushRegistryDelegate,
                            public std::enable_shared_from_this<IgnoresPushes> {
 public:
  // Registers for VoIP pushes at launch, which is what lets the system deliver them here. The
  // delegate is set before the push types because asking for a type is what starts registration,
  // and the credentials go to the delegate.
  bool didFinishLaunchingWithOptions(p::Application&, const p::LaunchOptions&) override {
    auto& system = p::System::current();
    registry_ = system.makePushRegistry(system.mainQueue());
    // Works only while a shared_ptr owns this object, so the factories in the tests use
    // make_shared. The registry gets a weak pointer while registry_ is a strong one, so the two do
    // not keep each other alive.
    registry_->setDelegate(weak_from_this());
    registry_->setDesiredPushTypes({p::PushType::voIP});
    return true;
  }
  void didUpdatePushCredentials(p::PushRegistry&, const p::PushCredentials&, p::PushType) override {
  }
  void didInvalidatePushTokenForType(p::PushRegistry&, p::PushType) override {}
  // The empty body is the point: it neither reports a call nor runs the completion handler, which
  // the tests expect to show up as a broken rule.
  void didReceiveIncomingPushWithPayload(p::PushRegistry&, const p::PushPayload&, p::PushType,
                                         std::function<void()>) override {}

 private:
  // Held as a member because a local pointer would drop this object's share of the registry as
  // soon as launching returned.
  std::shared_ptr<p::PushRegistry> registry_;
};

// The first error of a one-line scenario.
std::string firstError(const std::string& text) {
  // The fixed name 't.scenario' is the prefix seen in the expected errors. Parsing goes through
  // the whole-text entry point, so line numbers are counted as in a real scenario with several
  // lines.
  auto parsed = parse(text, "t.scenario", testing::appProfile());
  // A text that parses cleanly gives an empty string, which fails the comparison with a non-empty
  // expected error and so reveals an error that was not raised.
  return parsed.errors.empty() ? std::string() : parsed.errors.front().text();
}

Command parsedLine(const std::string& line) {
  std::string error;
  auto command = parseLine(line, 1, &error, testing::appProfile());
  EXPECT_EQ(error, "") << line;
  EXPECT_TRUE(command) << line;
  return command.value_or(Command{});
}

// Parsing ------------------------------------------------------------------------------------

TEST(ScenarioParse, ErrorsNameTheLineAndSuggestTheNearestWord) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Some rows turn on detail. The payload {"id":1 takes 7 characters after the 10 of 'push voip ',
  // so the text ends at column 17 and the missing brace is reported at column 18. The duration
  // 99999999999999999999x is called bad and not too long, since its unit is unknown. 'answer' is
  // matched against the two-word commands, hence the suggestion 'call answer'.
  const std::vector<Case> cases{
      {"wiat 2s", "t.scenario:1: unknown command 'wiat'; did you mean 'wait'?"},
      {"open app\n\n# a comment\nopne app",
       "t.scenario:4: unknown command 'opne'; did you mean 'open'?"},
      {"answer", "t.scenario:1: unknown command 'answer'; did you mean 'call answer'?"},
      {"xyzzy", "t.scenario:1: unknown command 'xyzzy'; the commands start with open, wait"},
      {"push tokn ab", "t.scenario:1: unknown 'push' command 'tokn'; did you mean 'push token'?"},
      {"call", "t.scenario:1: 'call' needs one of: answer, decline, end"},
      {"call refuse-next do-not-disturbb",
       "t.scenario:1: unknown refusal reason 'do-not-disturbb'; did you mean 'do-not-disturb'?"},
      {"call refuse-next", "t.scenario:1: 'call refuse-next' needs a reason"},
      {"tap link https://x.example/ mian",
       "t.scenario:1: unknown link target 'mian'; did you mean 'main'?"},
      {"load fail ofline", "t.scenario:1: unknown load error 'ofline'; did you mean 'offline'?"},
      {"load fail", "t.scenario:1: 'load fail' needs an error code"},
      {"page post {\"type\":\"register\"} form https://x.example",
       "t.scenario:1: unexpected 'form' after the message; did you mean 'from'?"},
      {"page post hi from ftp:nohost", "t.scenario:1: bad origin 'ftp:nohost'"},
      {"page post {\"a\":1} from https://x.example/path", "t.scenario:1: bad origin"},
      {"push voip {\"id\":1", "t.scenario:1: malformed JSON payload at column 18"},
      {"push voip {\"id\":1} trailing", "t.scenario:1: unexpected text after the JSON payload"},
      {"push voip [1]", "t.scenario:1: 'push voip' needs a JSON object"},
      {"push voip", "t.scenario:1: 'push voip' needs a JSON object"},
      {"page post {\"type\":}", "t.scenario:1: malformed JSON payload"},
      {"page post-value nope", "t.scenario:1: malformed JSON payload"},
      {"bundle info Key {x}", "t.scenario:1: malformed JSON payload"},
      {"push voip {\"expires\":\"${later}\"}", "t.scenario:1: unknown placeholder '${later}'"},
      {"page run f(${now+2x})", "t.scenario:1: unknown placeholder '${now+2x}'"},
      {"page run f(${now", "t.scenario:1: unclosed placeholder"},
      {"wait", "t.scenario:1: 'wait' needs a duration"},
      {"wait 2", "t.scenario:1: bad duration '2'"},
      {"wait 2s 3s", "t.scenario:1: unexpected '3s' after 'wait 2s'"},
      {"wait 9999999h", "t.scenario:1: duration '9999999h' is too long: at most 2400h (100 days)"},
      {"wait 99999999999999999999999ms", "t.scenario:1: duration '99999999999999999999999ms' is"},
      {"call action-timeout 2400h1ms", "t.scenario:1: duration '2400h1ms' is too long"},
      {"network latency 2401h", "t.scenario:1: duration '2401h' is too long"},
      {"push voip {\"expires\":\"${now+9999999h}\"}",
       "t.scenario:1: placeholder '${now+9999999h}' reaches too far"},
      {"page run f(${now-2401h})", "t.scenario:1: placeholder '${now-2401h}' reaches too far"},
      {"wait 99999999999999999999x", "t.scenario:1: bad duration '99999999999999999999x'"},
      {"tap link ://x", "t.scenario:1: bad link '://x': write an absolute URL"},
      {"tap link https://x.example:65536/", "t.scenario:1: bad link 'https://x.example:65536/'"},
      {"tap link //x.example:70000/a", "t.scenario:1: bad link '//x.example:70000/a'"},
      {"tap link %zz", "t.scenario:1: bad link '%zz'"},
      {"tap link http://[::1", "t.scenario:1: bad link 'http://[::1'"},
      {"open app now", "t.scenario:1: unexpected 'now' after 'open app'"},
      {"call answer 1234", "t.scenario:1: bad call UUID '1234'"},
      {"push token abc", "t.scenario:1: bad token 'abc'"},
      {"push token xyzw", "t.scenario:1: bad token 'xyzw'"},
      {"expect", "t.scenario:1: 'expect' needs the text of a trace line"},
      {"expect no", "t.scenario:1: 'expect no' needs the text"},
      {"expect \"unclosed", "t.scenario:1: the expected text starts with a quote"},
      {"tap alert", "t.scenario:1: 'tap alert' needs a button title"},
      {"page serve", "t.scenario:1: 'page serve' needs a URL"},
      {"page serve /app page.js", "t.scenario:1: bad URL '/app'"},
      {"page serve https://x.example/app",
       "t.scenario:1: 'page serve' needs a URL and a JavaScript"},
      {"page serve https://x.example/app no-such-page.js",
       "t.scenario:1: cannot read the page script 'no-such-page.js'"},
      {"page scripted", "t.scenario:1: 'page scripted' needs a URL"},
      {"page scripted https://x.example/ now", "t.scenario:1: unexpected 'now'"},
      {"page srve https://x.example/ p.js",
       "t.scenario:1: unknown 'page' command 'srve'; did you mean 'page serve'?"},
      {"say", "t.scenario:1: 'say' needs the text of a note"},
      {"sya hello", "t.scenario:1: unknown command 'sya'; did you mean 'say'?"},
  };
  for (const auto& c : cases) {
    const auto error = firstError(c.text);
    // Only the start of the message is compared, so a row may give just the part that matters,
    // such as "bad origin". An error shorter than the expected text still fails, because substr
    // then returns all of it.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << "scenario: " << c.text;
  }
}

TEST(ScenarioParse, ReportsEveryBadLineAndKeepsTheGoodOnes) {
  auto parsed = parse("open app\nwiat 1s\n  # indented comment\n\nwait 1s\ncal reset\n", "x",
                      testing::appProfile());
  // ASSERT and not EXPECT, because the lines below index into the vector and must not run if it is
  // shorter.
  ASSERT_EQ(parsed.errors.size(), 2u);
  EXPECT_EQ(parsed.errors[0].line, 2);
  EXPECT_EQ(parsed.errors[1].line, 6);
  EXPECT_EQ(parsed.errors[1].text(), "x:6: unknown command 'cal'; did you mean 'call'?");
  ASSERT_EQ(parsed.script.commands.size(), 2u);
  EXPECT_EQ(parsed.script.commands[1].line, 5);
  EXPECT_EQ(parsed.script.commands[1].name(), "wait");
}

TEST(ScenarioParse, PageMessagesTakeTheirTextKindAndFrame) {
  struct Case {
    std::string line;
    PayloadKind kind;
    std::string payload;
    p::FrameInfo frame;
  };
  // The frame a message gets when the line names none: the main frame of the service's own page.
  // Port 0 stands for a URL that writes no port, so an explicit :443 stays distinct as 443.
  const p::FrameInfo service{true, {"https", kHost, 0}};
  // Trailing 'from' and 'subframe' are taken off the message in either order, and the rest is kept
  // as written, inner spaces included. A lone 'subframe' has no message before it, so it is the
  // message itself. A quoted string keeps its quotes and escapes in the payload and differs by its
  // kind, jsonString, while post-value gives jsonValue.
  const std::vector<Case> cases{
      {R"(page post {"type":"register"})", PayloadKind::text, R"({"type":"register"})", service},
      {R"(page post {"a": [1, 2]}   subframe)",
       PayloadKind::text,
       R"({"a": [1, 2]})",
       {false, {"https", kHost, 0}}},
      {R"(page post {"a":1} from https://h.example:8443 subframe)",
       PayloadKind::text,
       R"({"a":1})",
       {false, {"https", "h.example", 8443}}},
      {R"(page post {"a":1} subframe from http://h.example)",
       PayloadKind::text,
       R"({"a":1})",
       {false, {"http", "h.example", 0}}},
      {R"(page post "{\"type\":" from https://h.example)",
       PayloadKind::jsonString,
       R"("{\"type\":")",
       {true, {"https", "h.example", 0}}},
      {R"(page post hello world from https://)" + kHost + ":443",
       PayloadKind::text,
       "hello world",
       {true, {"https", kHost, 443}}},
      {"page post just subframe", PayloadKind::text, "just", {false, {"https", kHost, 0}}},
      {"page post subframe", PayloadKind::text, "subframe", service},
      {"page post-value 42", PayloadKind::jsonValue, "42", service},
      {R"(page post-value "text" subframe)",
       PayloadKind::jsonValue,
       R"("text")",
       {false, {"https", kHost, 0}}},
  };
  for (const auto& c : cases) {
    const auto command = parsedLine(c.line);
    EXPECT_EQ(command.payloadKind, c.kind) << c.line;
    EXPECT_EQ(command.payload.text(), c.payload) << c.line;
    EXPECT_EQ(command.frame, c.frame) << c.line;
  }
}

TEST(ScenarioParse, ArgumentsOfTheOtherCommands) {
  // A bare 'no' after expect turns it into the command 'expect no', and the extra spaces after it
  // are dropped. Quoting is how a scenario expects a line that itself starts with 'no', as the
  // next two checks show.
  EXPECT_EQ(parsedLine("expect no  web view").name(), "expect no");
  EXPECT_EQ(parsedLine("expect no  web view").text, "web view");
  EXPECT_EQ(parsedLine("expect \"no web view\"").name(), "expect");
  EXPECT_EQ(parsedLine("expect \"no web view\"").text, "no web view");
  EXPECT_EQ(parsedLine("tap alert \"Try again\"").text, "Try again");
  EXPECT_EQ(parsedLine("tap alert Try again").text, "Try again");
  EXPECT_EQ(parsedLine("tap link https://x.example/ new-window").target, LinkTarget::newWindow);
  // Links relative to the page are the engine's to resolve; other schemes are absolute URLs too.
  for (const auto* link : {"/help", "#top", "help.html?a=1", "//other.example/x", "../up",
                           "mailto:someone@x.example", "HTTPS://X.example:443"}) {
    // The link is stored exactly as written, upper case and default port included. Nothing is
    // resolved or normalised at parse time.
    EXPECT_EQ(parsedLine(std::string("tap link ") + link).text, link);
  }
  // Hex digits of either case are read in pairs: 00, FF and a1 give three bytes. An odd count such
  // as 'abc' is refused in the error table above.
  EXPECT_EQ(parsedLine("push token 00FFa1").token, (std::vector<std::uint8_t>{0x00, 0xff, 0xa1}));
  EXPECT_EQ(parsedLine("call refuse-next in-use").refusal,
            p::IncomingCallError::callUUIDAlreadyExists);
  EXPECT_EQ(parsedLine("call answer 5D2C8F0E-3B7A-4C1D-9E6F-2A4B8C0D1E3F").uuid,
            p::UUID::fromString("5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"));
  // Without a UUID the field stays unset, and which call is meant is settled when the command
  // runs.
  EXPECT_FALSE(parsedLine("call end").uuid);
  // A number is taken as the error code itself, while a name such as 'offline' brings the whole
  // error with domain, code and description.
  EXPECT_EQ(parsedLine("load fail -1001").error.code, -1001);
  EXPECT_EQ(
      parsedLine("load fail offline").error,
      (p::Error{"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."}));
  // Unlike a link, a host name is put into lower case, so Accounts.Example and accounts.example
  // are the same host.
  EXPECT_EQ(parsedLine("network unknown-host Accounts.Example").text, "accounts.example");
  // The bare word none sets a flag, and the quoted one in the next check is an ordinary value, so
  // an identifier spelled 'none' can still be written.
  EXPECT_TRUE(parsedLine("bundle id none").none);
  EXPECT_EQ(parsedLine("bundle id \"none\"").text, "none");
  EXPECT_EQ(parsedLine("bundle info VeltoAPNsEnvironment \"development\"").value,
            p::JSONValue("development"));
  EXPECT_TRUE(parsedLine("bundle info VeltoAPNsEnvironment none").none);
  EXPECT_EQ(parsedLine("page run window.f('#a')").payload.text(), "window.f('#a')");
  // The quotes stay here because they surround only part of the text. When they enclose all of it,
  // as in the next check, they are removed and serve to keep leading spaces.
  EXPECT_EQ(parsedLine("say \"Try again\" brings the page back").text,
            "\"Try again\" brings the page back");
  EXPECT_EQ(parsedLine("say \"  indented\"").text, "  indented");
  EXPECT_EQ(parsedLine("page scripted https://x.example/app").text, "https://x.example/app");
}

TEST(ScenarioValues, Durations) {
  using std::chrono::hours;
  // An empty expected value means the text is refused, and tooLong tells the two reasons apart:
  // malformed, or well formed but beyond the limit.
  struct Case {
    std::string text;
    std::optional<Duration> expected;
    bool tooLong = false;
  };
  // Parts are added up and must not exceed 2400h. 2399h59m60s comes to exactly that and passes,
  // while 2399h3600.000000001s is one nanosecond over. 1.999999999h is 7199.9999964 seconds, that
  // is one hour and 3599999996400 ns. A unit may repeat, so 1200h1200h1ms is judged by its sum. In
  // the last row the trailing 2 has no unit, and being malformed wins over being too long.
  const std::vector<Case> cases{
      {"500ms", 500ms},
      {"2s", 2s},
      {"1.5s", 1500ms},
      {"1m", 60s},
      {"1m30s", 90s},
      {"0.001s", 1ms},
      {"2h", 7200s},
      {"0s", 0s},
      {"0.0000005ms", 0s},  // below the clock's nanosecond
      {"1.999999999h", hours(1) + 3599999996400ns},
      {"00000000001s", 1s},
      {"2400h", hours(2400)},  // the longest: 100 days
      {"2399h59m60s", hours(2400)},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"1.s", std::nullopt},
      {"-1s", std::nullopt},
      {"s", std::nullopt},
      {"250us", std::nullopt},
      {"2 s", std::nullopt},
      {"2400h1ms", std::nullopt, true},
      {"2400.000001h", std::nullopt, true},
      {"2399h3600.000000001s", std::nullopt, true},
      {"9999999h", std::nullopt, true},
      {"9223372036854775807ms", std::nullopt, true},
      {"99999999999999999999999999h", std::nullopt, true},
      {"1200h1200h1ms", std::nullopt, true},
      {"99999999999999999999h2", std::nullopt},  // malformed first, too long second
  };
  for (const auto& c : cases) {
    // The flag starts as the opposite of the expected value, so the check fails unless
    // parseDuration writes it in each case, on success and for malformed text too.
    bool tooLong = !c.tooLong;
    EXPECT_EQ(parseDuration(c.text, &tooLong), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(tooLong, c.tooLong) << "'" << c.text << "'";
  }
}

TEST(ScenarioValues, UtcStartTimes) {
  using namespace std::chrono;
  // Midnight UTC on 1 March 2026 plus nine hours, built from the calendar types so that the
  // expected value does not depend on the parser under test.
  const TimePoint march = sys_days(2026y / March / 1) + 9h;
  EXPECT_EQ(parseUtcTime("2026-03-01T09:00:00Z"), march);
  EXPECT_EQ(parseUtcTime("2026-03-01T09:00:00.25Z"), march + 250ms);
  // The first rows break the form or the calendar: 30 February, a blank for the T, no Z, hour 24,
  // an offset, single digits, a point with no digits after it. The rest are well-formed dates
  // outside the years 1970 to 2200.
  for (const auto* bad : {"2026-02-30T00:00:00Z", "2026-03-01 09:00:00Z", "2026-03-01T09:00:00",
                          "2026-03-01T24:00:00Z", "2026-03-01T09:00:00+01:00", "2026-3-1T9:00:00Z",
                          "2026-03-01T09:00:00.Z",
                          // Beyond what the clock can count, or too near its end for a run.
                          "1969-12-31T23:59:59Z", "2201-01-01T00:00:00Z", "2262-04-12T00:00:00Z",
                          "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseUtcTime(bad)) << bad;
  }
  // Written back in the same form, read back as the same moment.
  for (const auto* text :
       {"2026-03-01T09:00:00Z", "2026-03-01T09:00:00.25Z", "1970-01-01T00:00:00.000000001Z",
        "2200-12-31T23:59:59.999999999Z", "2028-02-29T12:34:56Z"}) {
    // A fraction is written with only the digits it needs, so .25 must come back as .25 and not as
    // .250000000, and a whole second comes back without a point.
    const auto moment = parseUtcTime(text);
    ASSERT_TRUE(moment) << text;
    EXPECT_EQ(formatUtcTime(*moment), text);
  }
}

TEST(ScenarioValues, PlaceholdersExpandToMillisecondsSince1970) {
  // The 250 ms make sure the expansion carries the milliseconds and does not round to seconds.
  const TimePoint now = TimePoint(kDefaultStart) + 250ms;  // 1767225600250 ms
  struct Case {
    std::string text;
    std::string expanded;
  };
  // With now at 1767225600250, +30s adds 30000 and gives 1767225630250, and -5s gives
  // 1767225595250. Quotes around a placeholder are plain text and stay. '$${' is the escape: it
  // comes out as '${', so a JavaScript template string can pass through unexpanded.
  const std::vector<Case> cases{
      {R"({"expires":"${now+30s}"})", R"({"expires":"1767225630250"})"},
      {R"({"expires":${now+30s}})", R"({"expires":1767225630250})"},
      {"${now}", "1767225600250"},
      {"${now-5s}", "1767225595250"},
      {"${now+1.5s},${now+1m}", "1767225601750,1767225660250"},
      {"`a $${x}` ${now}", "`a ${x}` 1767225600250"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto made = Template::make(c.text, &error);
    ASSERT_TRUE(made) << c.text << ": " << error;
    EXPECT_EQ(made->expand(now), c.expanded) << c.text;
    // The probe has the length of the source text even where the expansion is longer or shorter,
    // as with '$${x}', which loses one character.
    EXPECT_EQ(made->probe().size(), c.text.size()) << c.text;
  }
}

// A suggestion needs few edits in relation to the word's length. 'wiat' is one swap from 'wait',
// while going from 'x' to 'ok' takes two edits, a change and an insertion, which is too far.
TEST(ScenarioValues, SuggestionsOnlyForNearWords) {
  const std::vector<std::string> words{"wait", "open", "push"};
  EXPECT_EQ(nearest("wiat", words), "wait");  // a swap counts as one edit
  EXPECT_EQ(nearest("opn", words), "open");
  EXPECT_EQ(nearest("pushh", words), "push");
  EXPECT_EQ(nearest("zzzz", words), std::nullopt);
  EXPECT_EQ(nearest("x", {"ok"}), std::nullopt);  // as many edits as letters: another word
  // Three edits: k becomes s, e becomes i, and a g is added.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
}

// Running ------------------------------------------------------------------------------------

TEST(ScenarioRun, PlaceholdersExpandWhenTheCommandRuns) {
  // The push is sent after a wait, so the result shows when the placeholder was expanded. The run
  // starts at 1767225600000, the wait adds 2000 and '+30s' adds 30000, giving 1767225632000.
  // Expansion at parse time would have given 1767225630000.
  const auto result = runScenario(
      "wait 2s\npush voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"${now+30s}"
      "\"}\nwait 1s\n",
      "t", appOptions());
  EXPECT_NE(
      result.timeline.find(
          R"(VoIP push arrives  payload={"id":"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f","expires":"1767225632000"})"),
      std::string::npos)
      << result.timeline;
}

TEST(ScenarioRun, ExpectationsMatchLinesInOrder) {
  struct Case {
    std::string name;
    std::string text;
    int exitCode;
  };
  // Each met expectation moves a mark to the line it matched, and the next search begins after it.
  // That is why the same line cannot match twice and an earlier one cannot match late. 'expect no'
  // looks only at the lines since the mark: makeWindow comes after 'launch app' but before
  // setDesiredPushTypes, so the same check fails after the first and passes after the second.
  const std::vector<Case> cases{
      {"in order", "open app\nexpect user opens the app\nexpect launch app\n", 0},
      {"out of order", "open app\nexpect launch app\nexpect user opens the app\n", 1},
      {"one line matches once", "open app\nexpect makeWindow\nexpect makeWindow\n", 1},
      {"not yet happened", "expect launch app\nopen app\n", 1},
      {"later line after a wait", "open app\nwait 1s\nexpect didUpdatePushCredentials\n", 0},
      {"no: only since the last match",
       "open app\nexpect setDesiredPushTypes\nexpect no makeWindow\n", 0},
      {"no: broken", "open app\nexpect launch app\nexpect no makeWindow\n", 1},
      {"no: an empty trace", "expect no anything\n", 0},
      {"quoted text", "open app\nexpect \"launch app\"\n", 0},
      // The scenario's own notes are no evidence of what the phone did.
      {"a note is not matched", "say reportNewIncomingCall\nexpect reportNewIncomingCall\n", 1},
      {"a note's area is not matched", "say hello\nexpect note\n", 1},
      {"a note does not hold the match back",
       "open app\nsay makeWindow\nexpect makeWindow\nexpect no makeWindow\n", 0},
      {"no: a note does not break it",
       "open app\nexpect launch app\nsay then makeWindow\nexpect no makeWindow\n", 1},
      {"no: a note alone does not break it", "say no call\nexpect no call\n", 0},
      // What the scenario makes the world do is the world's, and matched.
      {"a world line of a command", "network offline\nexpect network goes offline\n", 0},
      {"no: a world line of a command", "network offline\nexpect no network goes\n", 1},
  };
  for (const auto& c : cases) {
    const auto result = runScenario(c.text, "e.scenario", appOptions());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors;
  }
}

TEST(ScenarioRun, ABrokenExpectationNamesItsLineShowsTheTraceAndStopsTheRun) {
  // Nothing was matched before the third line, so 'expect no' covers the whole trace, in which
  // opening the app has already made a window.
  const auto result = runScenario("open app\nwait 1s\nexpect no makeWindow\nwait 10s\n",
                                  "e.scenario", appOptions());
  EXPECT_EQ(result.exitCode, 1);
  // rfind with position 0 tests for a prefix: it can match only at the start, so a result of 0
  // means the errors begin with this text.
  EXPECT_EQ(result.errors.rfind("e.scenario:3: expectation not met: expect no makeWindow\n", 0), 0u)
      << result.errors;
  EXPECT_NE(result.errors.find("this line contains \"makeWindow\""), std::string::npos);
  EXPECT_NE(result.errors.find("didUpdatePushCredentials"), std::string::npos);  // a last line
  // The run stopped at the broken line: the ten seconds never passed.
  EXPECT_EQ(result.timeline.find("00:1"), std::string::npos) << result.timeline;

  const auto missing = runScenario("open app\nexpect reportNewIncomingCall\n", "m", appOptions());
  EXPECT_EQ(
      missing.errors.rfind("m:2: expectation not met: expect reportNewIncomingCall\n  no line "
                           "in the trace contains \"reportNewIncomingCall\"",
                           0),
      0u)
      << missing.errors;
}

TEST(ScenarioRun, ExitStatuses) {
  // A bad scenario plays nothing.
  const auto bad = runScenario("open app\nwiat 1s\n", "b.scenario", appOptions());
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.errors, "b.scenario:2: unknown command 'wiat'; did you mean 'wait'?\n");
  EXPECT_EQ(bad.timeline, "");

  // The app on a clean run.
  const auto clean = runScenario(
      "open app\nwait 1s\npage post {\"type\":\"register\"}\n"
      "push voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"${now+30s}\"}\n"
      "call answer\nwait 2s\ncall end\nwait 1s\n",
      "c.scenario", appOptions());
  EXPECT_EQ(clean.exitCode, 0) << clean.errors << clean.timeline;
  EXPECT_EQ(clean.errors, "");

  // An app that never reports its pushes as calls breaks a platform rule.
  RunOptions ignoring;
  // Built without appOptions, so the seed and start are the defaults of RunOptions. Only the
  // profile and the delegate are set.
  ignoring.app = testing::appProfile();
  ignoring.makeAppDelegate = [] { return std::make_shared<IgnoresPushes>(); };
  const auto broken = runScenario("push voip {\"id\":\"x\"}\nwait 1s\n", "r.scenario", ignoring);
  EXPECT_EQ(broken.exitCode, 1);
  // The name is followed directly by a space and not by a line number: a broken platform rule is
  // reported for the run as a whole, not for one line of the scenario.
  EXPECT_NE(broken.errors.find("r.scenario: "), std::string::npos) << broken.errors;
  EXPECT_NE(broken.errors.find("broken:\n    "), std::string::npos) << broken.errors;
  // Broken rules also appear in the timeline, marked with '!!' where other lines have an arrow or
  // a dot.
  EXPECT_NE(broken.timeline.find(" !! "), std::string::npos);
}

TEST(ScenarioRun, PageRunRunsTheServedPagesOwnCode) {
  auto options = appOptions();
  // The page has to sit at the address the app opens, the service's /app, or its script would not
  // be the one loaded and hangUp would be undefined.
  options.pages.emplace_back(
      "https://" + kHost + "/app",
      javaScriptPage("window.hangUp = (at) => console.log('hung up at ' + at);", "page.js"));
  // The one-second wait lets the page load and define hangUp before it is called. It also fixes
  // the number: 1767225600000 plus 1000 is the 1767225601000 in the expected console line.
  const auto result = runScenario(
      "open app\nwait 1s\npage run window.hangUp(${now})\nexpect page console  text=\"hung up at "
      "1767225601000\"\n",
      "p", options);
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
}

TEST(ScenarioRun, DeclineOnlyTurnsDownARingingCallAndEndHangsUpAnyLiveOne) {
  // The common opening: a push at one second that expires 30 seconds later, so the call is still
  // ringing when the tap follows. Its closing expectation stops a case with exit code 1 if the
  // call was never reported, before the tap could be misread.
  const std::string call =
      "open app\nwait 1s\n"
      "push voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":\"${now+30s}\"}\n"
      "wait 1s\nexpect reportNewIncomingCall\n";
  // The same tap can do nothing or reach the app, so a case states both the line the tap leaves
  // and whether an end action follows.
  struct Case {
    std::string name;
    std::string text;
    std::string tap;   // the line the tap leaves
    bool endsTheCall;  // the app is asked to end it
  };
  const std::vector<Case> cases{
      {"decline with nothing ringing", "open app\nwait 1s\ncall decline\n",
       "call   •  user taps Decline  result=\"nothing to decline\"", false},
      {"end with no call", "open app\nwait 1s\ncall end\n",
       "call   •  user taps End  result=\"nothing to end\"", false},
      {"decline a ringing call", call + "call decline\n",
       "call   •  user taps Decline  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f", true},
      {"decline an answered call", call + "call answer\nwait 2s\ncall decline\n",
       "call   •  user taps Decline  result=\"nothing to decline\"", false},
      {"decline an answered call by its UUID",
       call + "call answer\nwait 2s\ncall decline 5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\n",
       "call   •  user taps Decline  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f  result=\"nothing "
       "to "
       "decline\"",
       false},
      {"end an answered call", call + "call answer\nwait 2s\ncall end\n",
       "call   •  user taps End  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f", true},
      {"end a ringing call is its Decline", call + "call end\n",
       "call   •  user taps Decline  uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f", true},
  };
  for (const auto& c : cases) {
    // The added wait gives the app time to receive the end action. Without it, a missing
    // performEndCallAction could just mean that the run stopped too early.
    const auto result = runScenario(c.text + "wait 2s\n", "c.scenario", appOptions());
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.errors;
    // The line break belongs to the search text. It keeps a line that ends after the UUID from
    // matching one that goes on with result="nothing to decline".
    const auto tap = result.timeline.find(c.tap + "\n");
    ASSERT_NE(tap, std::string::npos) << c.name << "\n" << result.timeline;
    // Only the part from the tap onwards is searched, so an end action from earlier in the run is
    // not taken for the effect of this tap.
    const auto after = result.timeline.substr(tap);
    EXPECT_EQ(after.find("performEndCallAction") != std::string::npos, c.endsTheCall)
        << c.name << "\n"
        << after;
  }
}

TEST(ScenarioRun, ARelativeLinkIsResolvedAgainstThePage) {
  // The link /help#top has neither scheme nor host. The wait before the tap is what gives it a
  // loaded page to be resolved against, so the policy question must show https, the service's host
  // and the path with its fragment.
  const auto result =
      runScenario("open app\nwait 1s\ntap link /help#top\nwait 1s\n", "l", appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.timeline.find("decidePolicyForNavigationAction  url=https://" + kHost +
                                 "/help#top  type=linkActivated(0)"),
            std::string::npos)
      << result.timeline;
  EXPECT_EQ(result.timeline.find("url=none"), std::string::npos) << result.timeline;
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  // The process id keeps test processes that run side by side apart. Within one process the path
  // is the same each time, so two of these must not be alive at once: the first to go would remove
  // the other's files.
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("velto-scenario-test-" + std::to_string(::getpid()));
    // Creates the folder itself along with 'pages' in it. write does not create folders, so names
    // may use only these two places.
    std::filesystem::create_directories(path_ / "pages");
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // write returns. An existing file of that name is replaced.
    std::ofstream(path_ / name) << text;
  }

 private:
  std::filesystem::path path_;
};

TEST(ScenarioRun, TheDemoPagesAreServedUnlessTheScenarioServesOthers) {
  const std::string home = "https://" + kHost + "/app";
  struct Case {
    std::string name;
    std::string text;
    bool demoPages;
    std::string expected;  // in the timeline
    std::string absent;
  };
  // Each case looks for one text and rules out another, because the pages are told apart by their
  // traces: a demo page writes to the console, and a page without a script of its own shows
  // page=scripted. The third case leaves demoPages on, which shows that a page from the scenario
  // wins over the demo page at the same address.
  const std::vector<Case> cases{
      {"the demo page by default", "open app\nwait 1s\n", true, "page console  text=\"signed in\"",
       "page=scripted"},
      {"the runner's option turns them off", "open app\nwait 1s\n", false,
       "page loaded  url=" + home + "  page=scripted", "page console"},
      {"a page without script served by the scenario",
       "page scripted " + home + "\nopen app\nwait 1s\n", true,
       "page served  url=" + home + "  page=scripted", "page console"},
      {"the sign-in page too",
       "open app\nwait 1s\ntap link https://" VELTO_SECOND_TRUSTED_HOST "/signin\nwait 500ms\n",
       true, "page console  text=\"posting register from the sign-in page", "page=scripted"},
  };
  for (const auto& c : cases) {
    auto options = appOptions();
    options.demoPages = c.demoPages;
    const auto result = runScenario(c.text, "d.scenario", options);
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.errors;
    EXPECT_NE(result.timeline.find(c.expected), std::string::npos) << c.name << "\n"
                                                                   << result.timeline;
    EXPECT_EQ(result.timeline.find(c.absent), std::string::npos) << c.name << "\n"
                                                                 << result.timeline;
  }

  // A page given by the runner replaces the demo page at its address.
  auto options = appOptions();
  // Same address as the demo page, so the two compete. The check for 'signed in' below shows that
  // the demo script does not run as well.
  options.pages.emplace_back(home, javaScriptPage("console.log('my page');", "mine.js"));
  const auto mine = runScenario("open app\nwait 1s\n", "m.scenario", options);
  EXPECT_NE(mine.timeline.find("text=\"my page\""), std::string::npos) << mine.timeline;
  EXPECT_EQ(mine.timeline.find("signed in"), std::string::npos) << mine.timeline;
}

TEST(ScenarioRun, PageServeReadsItsScriptBesideTheScenarioWhenTheScenarioIsRead) {
  const TempFolder folder;
  folder.write("pages/p.js", "console.log('served from a file');");
  // Only the folder part of this path matters: pages/p.js is looked up beside it. No s.scenario
  // file is written, since the text is handed over directly.
  const auto scenario = (folder.path() / "s.scenario").string();
  const std::string text = "page serve https://" + kHost +
                           "/app pages/p.js\nopen app\nwait 1s\nexpect served from a file\n";
  const auto result = runScenario(text, scenario, appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
  // The trace names the file as the scenario wrote it, never where it lies on this machine.
  EXPECT_NE(result.timeline.find("page served  url=https://" + kHost + "/app  script=pages/p.js\n"),
            std::string::npos)
      << result.timeline;
  EXPECT_EQ(result.timeline.find(folder.path().string()), std::string::npos);

  // Read once, when parsed: a file changed or gone afterwards does not matter.
  auto parsed = parse(text, scenario, testing::appProfile());
  ASSERT_TRUE(parsed.ok());
  // Deleted between parse and run, so the run can succeed only if the script's text was stored in
  // the parsed commands.
  std::filesystem::remove(folder.path() / "pages/p.js");
  EXPECT_EQ(runScript(parsed.script, appOptions()).exitCode, 0);
  // Gone before the scenario is read: a bad scenario, with its line.
  const auto missing = runScenario("open app\n" + text, scenario, appOptions());
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.errors.rfind(scenario + ":2: cannot read the page script", 0), 0u)
      << missing.errors;
}

// The command line, as the tool runs it, with what it prints.
struct CommandLine {
  int status = 0;
  std::string out;
  std::string err;
};

CommandLine runCommandLine(std::vector<std::string> args) {
  // The program's name takes the place of argv[0], so cases list only the real arguments. It is
  // added before the pointers are taken, because inserting afterwards could move the strings and
  // leave argv dangling.
  args.insert(args.begin(), "velto-vavo");
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  // C programs may rely on argv[argc] being null. The count passed below comes from args and so
  // leaves this entry out.
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  // Puts a stream's own buffer back when the scope ends, also when applicationMain throws. The two
  // redirects are declared after out and err and are therefore destroyed first, so cout and cerr
  // never point at a buffer that is gone.
  struct Redirect {
    std::ostream& stream;
    std::streambuf* old;
    ~Redirect() { stream.rdbuf(old); }
  };
  // rdbuf with an argument installs the new buffer and returns the former one, so this single line
  // both redirects and remembers what to restore.
  const Redirect redirectOut{std::cout, std::cout.rdbuf(out.rdbuf())};
  const Redirect redirectErr{std::cerr, std::cerr.rdbuf(err.rdbuf())};
  const int status =
      p::applicationMain(static_cast<int>(args.size()), argv.data(), testing::appProfile(),
                         [] { return std::make_shared<app::AppDelegate>(); });
  // The texts are copied into the result before the redirects and string streams are destroyed.
  return {status, out.str(), err.str()};
}

TEST(ScenarioCommandLine, BadSeedsAndStartsAreRefusedInOneLine) {
  // Builds the whole expected message around the refused text. The upper bound is 2 to the power
  // of 64 minus 1, the largest seed a std::uint64_t can hold.
  auto seed = [](const std::string& text) {
    return "velto-vavo: --seed: '" + text +
           "' is not a whole number from 0 to 18446744073709551615 (see --help)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole of standard error
  };
  // The seed must be plain decimal digits: a sign, a trailing letter and the 0x form are refused,
  // and 18446744073709551616 is one above the largest value. The option is tried with a blank and
  // with '=' because both forms must lead to the same message.
  const std::vector<Case> cases{
      {{"--seed", "-1"}, seed("-1")},
      {{"--seed=-1"}, seed("-1")},
      {{"--seed", "18446744073709551616"}, seed("18446744073709551616")},
      {{"--seed", "+1"}, seed("+1")},
      {{"--seed", "1x"}, seed("1x")},
      {{"--seed", "0x10"}, seed("0x10")},
      {{"--start", "2300-01-01T00:00:00Z"},
       "velto-vavo: --start: '2300-01-01T00:00:00Z' is not a UTC time from the years 1970 to "
       "2200, such as 2026-03-01T09:00:00Z (see --help)\n"},
  };
  // The error is compared in full, which also shows that neither the usage text nor a second
  // complaint follows it, and standard output must stay empty.
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, 2) << c.args.front();
    EXPECT_EQ(run.err, c.error) << c.args.front();
    EXPECT_EQ(run.out, "") << c.args.front();
  }
}

TEST(ScenarioCommandLine, TheFirstLineShowsTheSeedAndAStartThatIsNotTheDefault) {
  const TempFolder folder;
  folder.write("s.scenario", "open app\n");
  const auto scenario = (folder.path() / "s.scenario").string();
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  // The last case passes the default start explicitly and still expects it to be left out: what
  // counts is the value, not whether the option was given.
  const std::vector<Case> cases{
      {{scenario}, "seed 1\n"},
      {{"--seed", "18446744073709551615", scenario}, "seed 18446744073709551615\n"},
      {{"--seed", "0", "--start", "2026-03-01T09:00:00Z", scenario},
       "seed 0  start 2026-03-01T09:00:00Z\n"},
      {{"--start", "2026-01-01T00:00:00Z", scenario}, "seed 1\n"},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, 0) << c.first << run.err;
    // Takes the first line with its line break. If there is no line break, npos + 1 wraps to 0 and
    // the text is empty, so the comparison fails instead of passing by accident.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.first);
  }
}

TEST(ScenarioRun, SayPrintsANoteIntoTheTimeline) {
  auto options = appOptions();
  // The note comes first in the scenario, so it must be the line right after the seed, at time
  // zero and before anything the app does.
  const auto result = runScenario("say 1. The user opens the app\nopen app\n", "n", options);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.timeline.rfind("seed 1\n00:00.000  note   •  1. The user opens the app\n", 0),
            0u)
      << result.timeline;
  options.format = Format::mermaid;
  // The note holds the characters that would end or break a Mermaid statement. They must come out
  // as numeric codes: ';' as #59; '#' as #35; and the quotes as #34; each closed by its own
  // semicolon.
  const auto diagram = runScenario("say A heading; with # and \"quotes\"\n", "n", options);
  EXPECT_NE(diagram.output.find(
                "  Note over push,system: 00:00.000 A heading#59; with #35; and #34;quotes#34;\n"),
            std::string::npos)
      << diagram.output;
}

TEST(ScenarioRun, TheDemoDoesWhatItSaysInUnderAMinuteTheSameEveryTime) {
  const auto first = runScenario(demoScenario(), "demo.scenario", appOptions());
  EXPECT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_EQ(first.errors, "");
  // A second full run with the same options must give the same timeline, character for character.
  EXPECT_EQ(first.timeline, runScenario(demoScenario(), "demo.scenario", appOptions()).timeline);
  // The timeline ends with a line break, so the search starts one character before it. The break
  // found there ends the line before the last, and one position further the last line begins.
  const auto lastLine =
      first.timeline.substr(first.timeline.rfind('\n', first.timeline.size() - 2) + 1);
  // Comparing as text works because the stamp has a fixed width of nine characters, two digits
  // each for minutes and seconds and three for milliseconds, so alphabetical order is the order of
  // time.
  EXPECT_LT(lastLine.substr(0, 9), "01:00.000") << lastLine;
  // Each of its parts is there.
  for (const auto* part : {"launch app in the background", "reason=remoteEnded(2)",
                           "reason=unanswered(3)", "openURL", "present alert", "network is back"}) {
    EXPECT_NE(first.timeline.find(part), std::string::npos) << part;
  }
}

TEST(ScenarioRun, TheSameScenarioAndSeedGiveTheSameBytes) {
  // Uses what could vary between runs: a random push token, an expiry taken from the clock and an
  // answered call that goes on for 30 seconds.
  const std::string text =
      "open app\nwait 1s\npush token random\npage post {\"type\":\"register\"}\n"
      "page post {\"type\":\"ring\",\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\","
      "\"expires\":${now+20s}}\nwait 500ms\ncall answer\nwait 30s\n";
  const auto first = runScenario(text, "d", appOptions(7));
  const auto second = runScenario(text, "d", appOptions(7));
  EXPECT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_EQ(first.timeline, second.timeline);
  EXPECT_EQ(first.output, second.output);
  // The header 'seed 7' and its line break take seven characters. The comparison below cuts them
  // from both timelines, so it finds a difference in the trace itself and not just in the seeds'
  // numbers.
  EXPECT_EQ(first.timeline.rfind("seed 7\n", 0), 0u);
  // The seed matters: the device's tokens come from it.
  EXPECT_NE(runScenario(text, "d", appOptions(8)).timeline.substr(7), first.timeline.substr(7));
}

TEST(ScenarioRun, StartTimeAndLiveOutput) {
  auto options = appOptions();
  // The optional is dereferenced unchecked because the literal is a valid time. The same holds
  // wherever a start is set from a fixed text.
  options.start = *parseUtcTime("2026-03-01T09:00:00Z");
  std::ostringstream live;
  options.live = &live;
  const auto result = runScenario("page post ${now+1s}\nopen app\n", "s", options);
  // What was written during the run and what is returned at its end must be the same bytes, so a
  // caller can use either one.
  EXPECT_EQ(live.str(), result.output);
  EXPECT_EQ(result.output, result.timeline);  // text is the default format
  EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST(ScenarioRun, TheFirstLineHoldsWhatItTakesToPlayTheRunAgain) {
  struct Case {
    std::string name;
    std::uint64_t seed;
    std::optional<std::string> start;  // the default when absent
    std::string text;
    std::string jsonl;
    std::string mermaid;
  };
  // Each row gives the same header in the three formats. Seed and start together fix a run, so a
  // start other than the default must be shown down to its fraction. The default is left out even
  // when it was set explicitly.
  const std::vector<Case> cases{
      {"the default start goes unsaid", 1, std::nullopt, "seed 1\n",
       "{\"scenario\":\"s\",\"seed\":1}\n", "  %% seed 1\n"},
      {"the default written out is the default", 1, "2026-01-01T00:00:00Z", "seed 1\n",
       "{\"scenario\":\"s\",\"seed\":1}\n", "  %% seed 1\n"},
      {"another start", 7, "2026-03-01T09:00:00Z", "seed 7  start 2026-03-01T09:00:00Z\n",
       "{\"scenario\":\"s\",\"seed\":7,\"start\":\"2026-03-01T09:00:00Z\"}\n",
       "  %% seed 7  start 2026-03-01T09:00:00Z\n"},
      {"a fraction of a second", 1, "2026-01-01T00:00:00.5Z",
       "seed 1  start 2026-01-01T00:00:00.5Z\n",
       "{\"scenario\":\"s\",\"seed\":1,\"start\":\"2026-01-01T00:00:00.5Z\"}\n",
       "  %% seed 1  start 2026-01-01T00:00:00.5Z\n"},
  };
  // The message holds the current time, so the start reaches the trace and a lost or rounded start
  // would make the replayed timeline differ.
  const std::string text = "open app\npage post ${now}\n";
  for (const auto& c : cases) {
    auto options = appOptions(c.seed);
    if (c.start) {
      options.start = *parseUtcTime(*c.start);
    }
    std::ostringstream live;
    options.live = &live;
    const auto run = runScenario(text, "s", options);
    EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.errors;
    EXPECT_EQ(run.timeline.substr(0, run.timeline.find('\n') + 1), c.text) << c.name;
    EXPECT_EQ(live.str().substr(0, live.str().find('\n') + 1), c.text) << c.name;
    // The stream belongs to the text run checked above, so the runs in the other formats are made
    // without it and judged by their returned output.
    options.live = nullptr;
    options.format = Format::jsonl;
    const auto jsonl = runScenario(text, "s", options).output;
    EXPECT_EQ(jsonl.substr(0, jsonl.find('\n') + 1), c.jsonl) << c.name;
    options.format = Format::mermaid;
    EXPECT_NE(runScenario(text, "s", options).output.find(c.mermaid), std::string::npos) << c.name;

    // The header is enough to play the run again: its seed and start give the same timeline.
    auto again = appOptions(c.seed);
    const auto header = run.timeline.substr(0, run.timeline.find('\n'));
    if (const auto at = header.find("  start "); at != std::string::npos) {
      // The marker '  start ' is eight characters long, and the rest of the header is the time.
      // The line break was already cut off, since parseUtcTime accepts nothing after the Z.
      again.start = *parseUtcTime(header.substr(at + 8));
    }
    EXPECT_EQ(runScenario(text, "s", again).timeline, run.timeline) << c.name;
  }
}

TEST(ScenarioRun, TimeStopsWithAFailureBeforeTheClockRunsOut) {
  auto options = appOptions();
  options.start = *parseUtcTime("2200-12-31T00:00:00Z");
  // The session is driven one command at a time, without runScenario, so the test can go on after
  // a failure and read the device's clock.
  Session session(options, "far.scenario");
  const auto wait = parsedLine("wait 2400h");
  std::optional<std::string> failure;
  int waits = 0;
  // The limit of 1000 ends the loop if the failure never comes. It lies far above the waits that
  // fit: from the start to the end of the clock are about 22381 days, which is at most 223 waits
  // of 100 days.
  while (!failure && waits < 1000) {
    failure = session.execute(wait);
    // The wait that failed is not counted, so waits times 2400h is exactly how far the clock
    // should have moved.
    waits += failure ? 0 : 1;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure,
            "far.scenario:1: wait 2400h: the phone's clock cannot count that far (it stops at "
            "2262-04-11T23:47:16.854775807Z)");
  // Time went forward to near the end of the count, and there it stayed.
  const auto now = session.device().loop().now();
  EXPECT_EQ(now, options.start + waits * std::chrono::hours(2400));
  EXPECT_GT(waits, 200);
  EXPECT_GT(TimePoint::max() - now, kLongestDuration);
  // A second try must give the same failure and leave the clock alone: a refused wait moves time
  // neither in part nor by its repetition.
  EXPECT_EQ(session.execute(wait), failure);
  EXPECT_EQ(session.device().loop().now(), now);
}

TEST(ScenarioRun, GoldenTimelines) {
  const std::string text = "open app\nwait 1s\n";
  auto options = appOptions();
  const auto first = runScenario(text, "g.scenario", options);
  // The run's own timeline serves as the golden one. The name g.trace appears only in messages, as
  // the text is handed over directly.
  options.golden = Golden{"g.trace", first.timeline};
  EXPECT_EQ(runScenario(text, "g.scenario", options).exitCode, 0);

  std::string changed = first.timeline;
  // Changes one letter in the first line that names makeWindow. The golden file is the expected
  // side, so its altered line appears with '-' and the line from the run with '+'.
  changed.replace(changed.find("makeWindow"), 10, "makeWindoe");
  options.golden = Golden{"g.trace", changed};
  const auto differs = runScenario(text, "g.scenario", options);
  EXPECT_EQ(differs.exitCode, 1);
  EXPECT_NE(differs.errors.find("g.scenario: the timeline differs from g.trace"), std::string::npos)
      << differs.errors;
  EXPECT_NE(differs.errors.find("\n-00:00.000  ui     →  makeWindoe"), std::string::npos)
      << differs.errors;
  EXPECT_NE(differs.errors.find("\n+00:00.000  ui     →  makeWindow"), std::string::npos)
      << differs.errors;
}

TEST(ScenarioDiff, ShowsTheFirstDifferencesWithContext) {
  EXPECT_EQ(diffLines("a\nb\n", "a\nb\n"), "");
  EXPECT_EQ(diffLines("1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nX\n6\n7\n8\n", "e", "a"),
            "--- e\n+++ a\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n");
  // A line added at the end makes the counts differ: two lines on the expected side and three on
  // the actual one. In the next check a removed line gives the reverse.
  EXPECT_EQ(diffLines("a\nb\n", "a\nb\nc\n", "e", "a"),
            "--- e\n+++ a\n@@ -1,2 +1,3 @@\n a\n b\n+c\n");
  EXPECT_EQ(diffLines("a\nb\nc\n", "a\nc\n", "e", "a"),
            "--- e\n+++ a\n@@ -1,3 +1,2 @@\n a\n-b\n c\n");
  // The lines are equal and only the final line break is missing, so no line could show the
  // difference and it is told in words.
  EXPECT_NE(diffLines("a\n", "a").find("line break at the end"), std::string::npos);

  // Changes far apart make separate hunks; only the first few are shown.
  std::string expected;
  std::string actual;
  for (int i = 0; i < 100; ++i) {
    expected += std::to_string(i) + "\n";
    actual += (i % 10 == 5 ? "x" : std::to_string(i)) + "\n";
  }
  const auto diff = diffLines(expected, actual);
  EXPECT_NE(diff.find("@@ -3,7 +3,7 @@"), std::string::npos) << diff;
  EXPECT_NE(diff.find("@@ -13,7 +13,7 @@"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("@@ -43,"), std::string::npos) << diff;
  EXPECT_NE(diff.find("… (more differences)"), std::string::npos) << diff;
}

// Output -------------------------------------------------------------------------------------

TEST(ScenarioOutput, MermaidIsAWellFormedSequenceDiagram) {
  auto options = appOptions();
  options.format = Format::mermaid;
  RunOptions ignoring = options;
  ignoring.makeAppDelegate = [] { return std::make_shared<IgnoresPushes>(); };
  for (const auto& run : {
           // Three runs that fill the diagram differently: a call with a link holding ';' and '#',
           // an app that breaks the push rule so that '!!' notes occur, and the long demo.
           runScenario("open app\nwait 1s\npage post {\"type\":\"register\"}\n"
                       "push voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":"
                       "\"${now+30s}\"}\ncall answer\nwait 2s\ntap link https://x.example/a;b#c\n",
                       "m", options),
           runScenario("push voip {\"id\":\"x\"}\nwait 1s\n", "v", ignoring),
           runScenario(demoScenario(), "demo.scenario", options),
       }) {
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    // Nine is the least a diagram can have: two opening lines, five participants, the seed and the
    // closing fence. It is an ASSERT because the lines are indexed below.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines.front(), "```mermaid");
    EXPECT_EQ(lines[1], "sequenceDiagram");
    EXPECT_EQ(lines.back(), "```");

    std::set<std::string> declared;
    std::size_t arrows = 0;
    std::size_t notes = 0;
    std::size_t violations = 0;
    // Skips the two opening lines and, through i + 1, the closing fence.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
      const auto& line = lines[i];
      // The statement's text begins after the first colon followed by a blank. The colon inside a
      // time stamp such as 00:01.000 has no blank after it and is not taken.
      const auto colon = line.find(": ");
      // Every statement's text is free of what would end or break it.
      if (colon != std::string::npos) {
        const auto text = line.substr(colon + 2);
        for (std::size_t at = text.find_first_of(";#"); at != std::string::npos;
             at = text.find_first_of(";#", at + 1)) {
          // A '#' is allowed only as the start of a numeric code. In 'a#59;b' the '#' is at 1 and
          // the ';' at 4, the characters between must be digits, and the search goes on behind the
          // ';', so that one is not counted as bare.
          if (text[at] == '#') {
            const auto end = text.find(';', at);
            ASSERT_NE(end, std::string::npos) << line;
            EXPECT_TRUE(std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                    text.begin() + static_cast<std::ptrdiff_t>(end), ::isdigit))
                << line;
            at = end;
          } else {
            ADD_FAILURE() << "a bare ';' in " << line;
          }
        }
        EXPECT_EQ(text.find_first_of("<>\"\n"), std::string::npos) << line;
      }
      if (line.rfind("  participant ", 0) == 0) {
        // '  participant ' is 14 characters long, and the name runs to the next blank. Names are
        // collected in the same pass that checks the arrows, so a participant has to be declared
        // before its first use.
        declared.insert(line.substr(14, line.find(' ', 14) - 14));
      } else if (line.find("->>") != std::string::npos) {
        // In '  app->>page: text' the sender lies between the two leading blanks and the arrow,
        // and the receiver between the three-character arrow and the colon.
        const auto arrow = line.find("->>");
        const auto from = line.substr(2, arrow - 2);
        const auto to = line.substr(arrow + 3, colon - arrow - 3);
        EXPECT_TRUE(declared.count(from) && declared.count(to)) << line;
        // An arrow stands for a call between the app and the platform, so one of its ends must be
        // the app.
        EXPECT_TRUE(from == "app" || to == "app") << line;
        ++arrows;
      } else if (line.rfind("  Note over ", 0) == 0) {
        const auto over = line.substr(12, colon - 12);
        // Walks the comma-separated names of a note. For 'push,system' the first comma is at 4,
        // the next name starts at 5, and there min turns the missing comma into the length 11. The
        // start then becomes 12 and the loop ends.
        for (std::size_t start = 0; start <= over.size();) {
          const auto comma = std::min(over.find(',', start), over.size());
          EXPECT_TRUE(declared.count(over.substr(start, comma - start))) << line;
          start = comma + 1;
        }
        violations += line.find(": !! ") != std::string::npos ? 1 : 0;
        ++notes;
      } else {
        // Whatever is neither participant, arrow nor note must be one of these three lines, so a
        // new kind of statement in the diagram fails here until it is added.
        EXPECT_TRUE(line == "  rect rgb(255, 210, 210)" || line == "  end" ||
                    line.rfind("  %% seed ", 0) == 0)
            << line;
      }
    }
    // The whole set is compared in each of the runs, so all five participants must be declared
    // even in the short one that uses few of them.
    EXPECT_EQ(declared, (std::set<std::string>{"push", "calls", "app", "page", "system"}));

    // One arrow per call across the boundary, one note per world event or broken rule.
    std::size_t boundary = 0;
    std::size_t world = 0;
    std::size_t broken = 0;
    std::istringstream timeline(run.timeline);
    std::string line;
    std::getline(timeline, line);  // the seed
    while (std::getline(timeline, line)) {
      // The stamp takes nine characters, two blanks follow, and the area is padded so that the
      // mark starts at byte 18. The arrows and the dot are three bytes each in UTF-8, which four
      // bytes cover. A change to the column widths has to be made here too.
      const auto marker = line.substr(18, 4);
      boundary += marker.rfind("→", 0) == 0 || marker.rfind("←", 0) == 0 ? 1 : 0;
      world += marker.rfind("•", 0) == 0 ? 1 : 0;
      broken += marker.rfind("!!", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(boundary, 0u);
    // The diagram is checked against the text timeline of the same run, so a call, world event or
    // broken rule that one format drops or doubles shows up as unequal counts.
    EXPECT_EQ(arrows, boundary);
    EXPECT_EQ(notes, world + broken);
    EXPECT_EQ(violations, broken);
  }
}

TEST(ScenarioOutput, MermaidEscapesWhatItCannotTake) {
  // The replacement has to happen in a single pass: the codes themselves contain '#' and ';', so
  // escaping a second time would turn #59; into something else. A line break cannot stand in a
  // statement and becomes a blank.
  EXPECT_EQ(mermaidEscape("a;b#c<d>&\"e\"\nf"), "a#59;b#35;c#60;d#62;#38;#34;e#34; f");
  // The timeline's areas are drawn in fewer lanes, some under another name: 'call' becomes calls,
  // 'web' becomes page, and 'timer' falls under system.
  EXPECT_EQ(mermaidParticipant("call"), "calls");
  EXPECT_EQ(mermaidParticipant("web"), "page");
  EXPECT_EQ(mermaidParticipant("timer"), "system");
}

}  // namespace
}  // namespace velto::sim::scenario
