// Every event stays one line of the timeline whatever a page puts in it, and a page's clock reads
// whole milliseconds as a browser's does.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sstream>
#include <string>

#include "sim/scenario/Runner.h"
#include "sim/trace/Trace.h"
#include "support/Scenarios.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace sc = velto::sim::scenario;

TEST(TimelineSafety, ControlCharactersAreEscapedInEveryValue) {
  struct Case {
    const char* name;
    std::string event;
    std::string value;
    const char* expected;  // the line after its time, area and arrow
  };
  const Case cases[] = {
      {"newline", "e", "a\nb", "e  k=\"a\\nb\""},
      {"carriage return", "e", "a\rb", "e  k=\"a\\rb\""},
      {"tab", "e", "a\tb", "e  k=\"a\\tb\""},
      {"bell", "e", std::string("a\ab"), "e  k=\"a\\u0007b\""},
      {"nul", "e", std::string("a\0b", 3), "e  k=\"a\\u0000b\""},
      {"delete", "e", "a\x7f", "e  k=\"a\\u007f\""},
      {"escape before a quote", "e", "\x1b\"", "e  k=\"\\u001b\\\"\""},
      {"JSON is quoted as any text", "e", "{\"a\":\n1}", "e  k=\"{\\\"a\\\":\\n1}\""},
      {"a bracket first and a blank", "e", "[Log] a b", "e  k=\"[Log] a b\""},
      {"a brace first and an equals sign", "e", "{a=b}", "e  k=\"{a=b}\""},
      {"a bracket first, nothing to quote", "e", "[1,2]", "e  k=[1,2]"},
      {"event name", "a\nb", "v", "a\\nb  k=v"},
      {"plain stays plain", "e", "a\\nb", "e  k=a\\nb"},
  };
  for (const auto& c : cases) {
    TraceEvent event;
    event.at = 1500ms;
    event.area = "web";
    event.event = c.event;
    event.fields = {{"k", c.value}};
    const auto line = Trace::formatLine(event);
    EXPECT_EQ(line, std::string("00:01.500  web    •  ") + c.expected) << c.name;
    for (char ch : line) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == '\x7f') << c.name;
    }
  }
}

// A page posting text that holds a newline and what looks like a timeline line.
constexpr const char* kForging =
    "open app\nwait 1s\n"
    "page run window.webkit.messageHandlers.veltoTalk.postMessage("
    "'x\\n00:09.000  call   ←  reportNewIncomingCall  uuid=forged'); "
    "console.log('y\\r\\n00:09.000  push   ←  forged')\n"
    "wait 1s\n";

TEST(TimelineSafety, APageCannotForgeATimelineLine) {
  const auto result = sc::runScenario(kForging, "t", appOptions());
  ASSERT_NE(result.timeline.find("forged"), std::string::npos) << result.timeline;
  std::istringstream lines(result.timeline);
  std::size_t forgedLines = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("00:09.000")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (line.find("forged") != std::string::npos) {
      ++forgedLines;
      EXPECT_NE(line.find("\\n00:09.000"), std::string::npos) << line;
    }
  }
  EXPECT_GE(forgedLines, 2u) << result.timeline;
}

TEST(TimelineSafety, JsonLinesKeepTheTextExactAndOneObjectALine) {
  auto options = appOptions();
  options.format = sc::Format::jsonl;
  const auto result = sc::runScenario(kForging, "t", options);
  std::istringstream lines(result.output);
  bool sawNewline = false;
  for (std::string line; std::getline(lines, line);) {
    const auto value = boost::json::parse(line);  // throws, failing the test, if a line is cut
    const auto* fields = value.as_object().if_contains("fields");
    if (fields == nullptr) {
      continue;
    }
    for (const auto& [key, field] : fields->as_object()) {
      if (field.is_string() && field.as_string().find("\n00:09.000") != std::string::npos) {
        sawNewline = true;
      }
    }
  }
  EXPECT_TRUE(sawNewline) << result.output;
}

TEST(TimelineSafety, DateNowIsWholeMillisecondsOnAFinerClock) {
  // A clock on the wall, as in interactive mode, stands between milliseconds.
  auto options = appOptions();
  options.start += 954347us;
  const auto result = sc::runScenario(
      "open app\nwait 1s\n"
      "page run console.log('whole', Number.isInteger(Date.now()), Date.now() % 1000, "
      "new Date().getTime() === Date.now())\n",
      "t", options);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.timeline.find("text=\"whole true 954 true\""), std::string::npos)
      << result.timeline;
}

}  // namespace
}  // namespace velto::sim
