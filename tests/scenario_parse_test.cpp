// The scenario language read: commands, their arguments and errors, and the values they take.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/scenario/Scenario.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace p = velto::platform;

const std::string kHost = VELTO_SERVICE_HOST;

// The first error of a one-line scenario.
std::string firstError(const std::string& text) {
  auto parsed = parse(text, "t.scenario", appProfile());
  return parsed.errors.empty() ? std::string() : parsed.errors.front().text();
}

TEST(ScenarioParse, ErrorsNameTheLineAndSuggestTheNearestWord) {
  struct Case {
    std::string text;
    std::string error;
  };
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
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << "scenario: " << c.text;
  }
}

TEST(ScenarioParse, ReportsEveryBadLineAndKeepsTheGoodOnes) {
  auto parsed =
      parse("open app\nwiat 1s\n  # indented comment\n\nwait 1s\ncal reset\n", "x", appProfile());
  ASSERT_EQ(parsed.errors.size(), 2u);
  EXPECT_EQ(parsed.errors[0].line, 2);
  EXPECT_EQ(parsed.errors[1].line, 6);
  EXPECT_EQ(parsed.errors[1].text(), "x:6: unknown command 'cal'; did you mean 'call'?");
  ASSERT_EQ(parsed.script.commands().size(), 2u);
  EXPECT_EQ(parsed.script.commands()[1].line, 5);
  EXPECT_EQ(parsed.script.commands()[1].name(), "wait");
}

TEST(ScenarioParse, PageMessagesTakeTheirTextKindAndFrame) {
  struct Case {
    std::string line;
    PayloadKind kind;
    std::string payload;
    p::FrameInfo frame;
  };
  const p::FrameInfo service{true, {"https", kHost, 0}};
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
    EXPECT_EQ(parsedLine(std::string("tap link ") + link).text, link);
  }
  EXPECT_EQ(parsedLine("push token 00FFa1").token, (std::vector<std::uint8_t>{0x00, 0xff, 0xa1}));
  EXPECT_EQ(parsedLine("call refuse-next in-use").refusal,
            p::IncomingCallError::callUUIDAlreadyExists);
  EXPECT_EQ(parsedLine("call answer 5D2C8F0E-3B7A-4C1D-9E6F-2A4B8C0D1E3F").uuid,
            p::UUID::fromString("5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"));
  EXPECT_FALSE(parsedLine("call end").uuid);
  EXPECT_EQ(parsedLine("load fail -1001").error.code, -1001);
  EXPECT_EQ(
      parsedLine("load fail offline").error,
      (p::Error{"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."}));
  EXPECT_EQ(parsedLine("network unknown-host Accounts.Example").text, "accounts.example");
  EXPECT_TRUE(parsedLine("bundle id none").none);
  EXPECT_EQ(parsedLine("bundle id \"none\"").text, "none");
  EXPECT_EQ(parsedLine("bundle info VeltoAPNsEnvironment \"development\"").value,
            p::JSONValue("development"));
  EXPECT_TRUE(parsedLine("bundle info VeltoAPNsEnvironment none").none);
  EXPECT_EQ(parsedLine("page run window.f('#a')").payload.text(), "window.f('#a')");
  EXPECT_EQ(parsedLine("say \"Try again\" brings the page back").text,
            "\"Try again\" brings the page back");
  EXPECT_EQ(parsedLine("say \"  indented\"").text, "  indented");
  EXPECT_EQ(parsedLine("page scripted https://x.example/app").text, "https://x.example/app");
}

TEST(ScenarioValues, Durations) {
  using std::chrono::hours;
  struct Case {
    std::string text;
    std::optional<Duration> expected;
    bool tooLong = false;
  };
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
    bool tooLong = !c.tooLong;
    EXPECT_EQ(parseDuration(c.text, &tooLong), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(tooLong, c.tooLong) << "'" << c.text << "'";
  }
}

TEST(ScenarioValues, UtcStartTimes) {
  using namespace std::chrono;
  const TimePoint march = sys_days(2026y / March / 1) + 9h;
  EXPECT_EQ(parseUtcTime("2026-03-01T09:00:00Z"), march);
  EXPECT_EQ(parseUtcTime("2026-03-01T09:00:00.25Z"), march + 250ms);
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
    const auto moment = parseUtcTime(text);
    ASSERT_TRUE(moment) << text;
    EXPECT_EQ(formatUtcTime(*moment), text);
  }
}

TEST(ScenarioValues, PlaceholdersExpandToMillisecondsSince1970) {
  const TimePoint now = TimePoint(kDefaultStart) + 250ms;  // 1767225600250 ms
  struct Case {
    std::string text;
    std::string expanded;
  };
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
    EXPECT_EQ(made->probe().size(), c.text.size()) << c.text;
  }
}

TEST(ScenarioValues, SuggestionsOnlyForNearWords) {
  const std::vector<std::string> words{"wait", "open", "push"};
  EXPECT_EQ(nearest("wiat", words), "wait");  // a swap counts as one edit
  EXPECT_EQ(nearest("opn", words), "open");
  EXPECT_EQ(nearest("pushh", words), "push");
  EXPECT_EQ(nearest("zzzz", words), std::nullopt);
  EXPECT_EQ(nearest("x", {"ok"}), std::nullopt);  // as many edits as letters: another word
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace velto::sim::scenario
