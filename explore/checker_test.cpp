// The explorer's checker on hand-made trace lines: each invariant breaks on the lines that show
// the fault and holds on the lines of the app's right behaviour.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "explore/Checker.h"
#include "sim/Device.h"

namespace velto::explore {
namespace {

using sim::Direction;

struct Line {
  const char* area;
  Direction direction;
  const char* event;
  sim::TraceFields fields;
};

struct Case {
  const char* name;
  std::vector<Line> lines;
  bool settle;                  // checked as at the end of a run
  const char* brokenInvariant;  // empty: every invariant holds
};

const char* const kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

Line report() {
  return {
      "call", Direction::toPlatform, "reportNewIncomingCall", {{"uuid", kId}, {"holding", "no"}}};
}
Line ended() {
  return {"call", Direction::toPlatform, "reportCallWithUUID", {{"uuid", kId}, {"reason", "x"}}};
}
Line pageMessage() {
  return {"web", Direction::toApp, "didReceiveScriptMessage", {}};
}
Line toldEnd() {
  return {"web",
          Direction::toPlatform,
          "callAsyncJavaScript",
          {{"body", "veltoTalkSystemAction"}, {"id", kId}, {"op", "end"}}};
}
Line fired() {
  return {"timer", Direction::toApp, "fired", {}};
}
Line loaded() {
  return {"web", Direction::world, "page loaded", {{"url", "https://app.velto.example/app"}}};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"a broken rule",
       {{"push", Direction::violation, "push completion was not called", {}}},
       false,
       "no platform rule broken"},
      {"a push completed once",
       {{"push", Direction::toApp, "didReceiveIncomingPush", {}},
        {"push", Direction::toPlatform, "push completion", {}}},
       true,
       ""},
      {"a completion without a push",
       {{"push", Direction::toPlatform, "push completion", {}}},
       false,
       "every push completed exactly once"},
      {"a push never completed",
       {{"push", Direction::toApp, "didReceiveIncomingPush", {}}},
       true,
       "every push completed exactly once"},
      {"an answer never completed",
       {{"call", Direction::toApp, "performAnswerCallAction", {{"uuid", kId}}}},
       true,
       "every action completed exactly once"},
      {"an answer that timed out",
       {{"call", Direction::toApp, "performAnswerCallAction", {{"uuid", kId}}},
        {"call",
         Direction::toApp,
         "timedOutPerformingAction",
         {{"action", "answer"}, {"uuid", kId}}}},
       true,
       ""},
      {"an end action completed twice",
       {{"call", Direction::toApp, "performEndCallAction", {{"uuid", kId}}},
        {"call", Direction::toPlatform, "fulfill", {{"action", "end"}, {"uuid", kId}}},
        {"call", Direction::toPlatform, "fail", {{"action", "end"}, {"uuid", kId}}}},
       false,
       "every action completed exactly once"},
      {"a current call the call screen does not have",
       {report()},
       false,
       "the app's current call agrees with the call screen"},
      {"a page's call ended at the deadline, the page told",
       {loaded(), pageMessage(), report(), fired(), toldEnd(), ended()},
       false,
       ""},
      {"a page's call ended at the deadline, the page not told",
       {loaded(), pageMessage(), report(), fired(), ended()},
       false,
       "the page told \"end\" for a call it knew when the app ended it"},
      {"a page's call the page ended itself",
       {loaded(), pageMessage(), report(), pageMessage(), ended()},
       false,
       ""},
      {"a pushed call the page never knew", {loaded(), report(), fired(), ended()}, false, ""},
  };
  return all;
}

class CheckerTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckerTest, BreaksOnlyOnTheFault) {
  const auto& given = GetParam();
  sim::DeviceOptions options;
  sim::Device device(std::move(options));
  Checker checker(platform::AppProfile{.serviceHost = "app.velto.example"});
  checker.attach(device);
  for (const auto& line : given.lines) {
    device.log(line.area, line.direction, line.event, line.fields);
  }
  const auto finding = given.settle ? checker.atEnd(device) : checker.afterStep(device);
  EXPECT_EQ(finding ? finding->invariant : "", given.brokenInvariant)
      << (finding ? finding->detail : "");
}

INSTANTIATE_TEST_SUITE_P(Lines, CheckerTest, ::testing::ValuesIn(cases()), [](const auto& param) {
  std::string name;
  for (const char c : std::string(param.param.name)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
});

}  // namespace
}  // namespace velto::explore
