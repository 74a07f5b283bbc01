// How the trace holds its events: lines made when first read and the same as made at once,
// tokens hidden in lines read after the trace took them, numbering kept when the oldest are
// forgotten, timer seconds written as a timeline writes them, typed values written as their text
// when read, and names held as views of their constants.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sim/trace/EventNames.h"
#include "sim/trace/Trace.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;

TraceEvent event(std::string name, TraceFields fields = {}) {
  return TraceEvent{1250ms, "call", Direction::toPlatform, std::move(name), std::move(fields)};
}

TEST(TraceEvents, LinesReadLaterAreTheLinesTheEventMakes) {
  Trace trace;
  trace.add(event("reportNewIncomingCall", {{"uuid", "5d2c8f0e"}, {"handle", "Velto Vavo"}}));
  trace.add(event("page console", {TraceField::page("text", "hello there"), {"level", "log"}}));
  const auto& plain = trace.events()[0];
  const auto& fromPage = trace.events()[1];

  EXPECT_EQ(plain.line(),
            "00:01.250  call   →  reportNewIncomingCall  uuid=5d2c8f0e  handle=\"Velto Vavo\"");
  EXPECT_EQ(plain.ownLine(), "");
  EXPECT_EQ(fromPage.line(), "00:01.250  call   →  page console  text=\"hello there\"  level=log");
  EXPECT_EQ(fromPage.ownLine(), "00:01.250  call   →  page console  text=\x1f  level=log");
  // What the page wrote counts only for an expectation that names the event.
  EXPECT_FALSE(fromPage.contains("hello"));
  EXPECT_TRUE(fromPage.contains("page console  text=\"hello"));
  EXPECT_EQ(trace.text(), plain.line() + "\n" + fromPage.line() + "\n");
}

TEST(TraceEvents, TextOfUnreadEventsIsTheirLines) {
  Trace trace;
  for (int i = 0; i < 50; ++i) {
    trace.add(event("e" + std::to_string(i), {{"n", std::to_string(i)}}));
  }
  const std::string text = trace.text();  // no line was read before
  std::string expected;
  for (const auto& e : trace.events()) {
    expected += Trace::formatLine(e) + "\n";
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(Trace::lineOf(trace.events()[7]), "00:01.250  call   →  e7  n=7");
}

TEST(TraceEvents, ALineReadBeforeTheTraceTookTheEventStillHidesItsTokens) {
  Trace trace;
  trace.hideToken("ABCDEF0123456789");
  auto e = event("token", {{"value", "abcdef0123456789"}});
  ASSERT_NE(e.line().find("abcdef0123456789"), std::string::npos);  // read before it is taken
  trace.add(std::move(e));
  EXPECT_EQ(trace.events().back().line(), "00:01.250  call   →  token  value=abcdef01…");
}

TEST(TraceEvents, ViolationAndFailureLinesAreKept) {
  Trace trace;
  trace.add(TraceEvent{0ms, "push", Direction::violation, "push not reported", {{"id", "7"}}});
  trace.add(TraceEvent{0ms, "system", Direction::failure, "time ran out", {}});
  trace.forgetBefore(2);
  EXPECT_EQ(trace.violations(), 1u);
  EXPECT_EQ(trace.violationLines(),
            std::vector<std::string>{"00:00.000  push   !! push not reported  id=7"});
  EXPECT_EQ(trace.failureLines(), std::vector<std::string>{"00:00.000  system ✗  time ran out"});
}

TEST(TraceEvents, ForgettingKeepsNumbersAndTheEventsStillHeld) {
  struct Case {
    const char* name;
    std::vector<std::size_t> forget;  // each forgetBefore in turn
    std::size_t first;                // the oldest number still held after them
  };
  const Case cases[] = {
      {"nothing", {0}, 0},        {"one", {1}, 1},
      {"in steps", {3, 5, 9}, 9}, {"backwards does nothing", {6, 2}, 6},
      {"all", {10}, 10},          {"past the end", {25}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    for (int i = 0; i < 10; ++i) {
      trace.add(event("e" + std::to_string(i)));
    }
    // An event held is not moved by forgetting older ones nor by adding newer ones.
    const TraceEvent* last = &trace.events()[9];
    for (auto index : c.forget) {
      trace.forgetBefore(index);
    }
    for (int i = 10; i < 40; ++i) {
      trace.add(event("e" + std::to_string(i)));
    }
    const auto& events = trace.events();
    EXPECT_EQ(events.first(), c.first);
    EXPECT_EQ(events.size(), 40u);
    if (c.first <= 9) {
      EXPECT_EQ(&events[9], last);
    }
    std::size_t number = events.first();
    for (const auto& e : events) {
      EXPECT_EQ(e.event, "e" + std::to_string(number));
      EXPECT_EQ(&events[number], &e);
      ++number;
    }
    EXPECT_EQ(number, 40u);
  }
}

TEST(TraceEvents, AClearedTraceNumbersFromZero) {
  Trace trace;
  trace.add(event("a"));
  trace.add(event("b"));
  trace.forgetBefore(1);
  trace.clear();
  trace.add(event("c"));
  EXPECT_EQ(trace.events().first(), 0u);
  EXPECT_EQ(trace.events().size(), 1u);
  EXPECT_EQ(trace.events()[0].event, "c");
}

platform::UUID uuidOf(std::string_view text) {
  return *platform::UUID::fromString(text);
}

TEST(TraceValues, TypedValuesReadAsTheTextTheyStandFor) {
  struct Case {
    TraceValue value;
    std::string text;
  };
  const Case cases[] = {
      {TraceValue::number(0), "0"},
      {TraceValue::number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {TraceValue::number(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {TraceValue::number(-42L), "-42"},
      {TraceValue::seconds(1.5), "1.500s"},
      {TraceValue::seconds(1e300), text::seconds(1e300)},
      {TraceValue::duration(250ms), "0.250s"},
      {TraceValue::time(61250ms), "01:01.250"},
      {TraceValue::time(-1500ms), "-00:01.500"},
      {TraceValue::uuid(uuidOf("5D2C8F0E-3B7A-4C1D-9E6F-2A4B8C0D1E3F")),
       "5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"},
      {TraceValue::uuid(uuidOf("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")),
       uuidOf("ffffffff-ffff-ffff-ffff-ffffffffffff").lowercaseString()},
      {TraceValue::uuid(uuidOf("00000000-0000-0000-0000-000000000000")),
       "00000000-0000-0000-0000-000000000000"},
      {text::yesNo(true), "yes"},
      {text::yesNo(std::optional<bool>{}), "unset"},
      {TraceValue::constant("none"), "none"},
      {TraceValue(std::string("has space")), "has space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.text(), c.text);
    EXPECT_LE(c.text.size(), c.value.sizeAtMost());
    // An event with the typed value reads, as a line and as JSON, as one with its text.
    TraceEvent typed{1250ms, "call", Direction::toPlatform, "e", {{"k", c.value}}};
    TraceEvent written{1250ms, "call", Direction::toPlatform, "e", {{"k", c.text}}};
    EXPECT_EQ(Trace::formatLine(typed), Trace::formatLine(written));
    EXPECT_EQ(Trace::formatJson(typed), Trace::formatJson(written));
  }
}

TEST(TraceValues, ATokenInATypedValueIsHiddenToo) {
  Trace trace;
  trace.hideToken("0123456789AB");
  trace.hideToken("123456789012");
  trace.add(
      event("typed", {{"uuid", TraceValue::uuid(uuidOf("5d2c8f0e-3b7a-4c1d-9e6f-0123456789ab"))},
                      {"n", TraceValue::number(123456789012)},
                      {"short", TraceValue::number(42)}}));
  EXPECT_EQ(trace.events().back().line(),
            "00:01.250  call   →  typed  uuid=5d2c8f0e-3b7a-4c1d-9e6f-01234567…  n=12345678…  "
            "short=42");
}

TEST(TraceNames, DeclaredNamesAreHeldAsTheirConstantsAndOthersAsCopies) {
  // A declared name, passed as its constant or made at run time, is held as the one constant
  // (the same storage each time); other text as a copy each time.
  std::string made(event::call::reportNewIncomingCall);
  const auto declared = TraceText::named(event::call::reportNewIncomingCall);
  const auto again = TraceText::named(made);
  EXPECT_EQ(declared.data(), again.data());
  EXPECT_NE(again.data(), made.data());
  EXPECT_EQ(TraceText::named(area::call).data(), TraceText::named(std::string("call")).data());

  const std::string message = "a message, not a name";
  const auto first = TraceText::named(message);
  const auto second = TraceText::named(message);
  EXPECT_NE(first.data(), second.data());
  EXPECT_EQ(first, second);
  // A part of a constant is not a name.
  const auto part = TraceText::named(event::call::reportNewIncomingCall.substr(0, 6));
  EXPECT_NE(part.data(), declared.data());
  EXPECT_EQ(part, "report");

  // A copy of text of its own outlives the original, and a moved one keeps its text.
  std::optional<TraceText> original{TraceText(std::string("a message of its own, long enough"))};
  const TraceText copy = *original;
  TraceText moved = std::move(*original);
  original.reset();
  EXPECT_EQ(copy, "a message of its own, long enough");
  EXPECT_EQ(moved, "a message of its own, long enough");
  EXPECT_NE(copy.data(), moved.data());
}

TEST(TraceText, SecondsAreWrittenWithThreeDecimals) {
  struct Case {
    double seconds;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "0.000s"},           {1.5, "1.500s"},
      {30.0, "30.000s"},         {0.0004, "0.000s"},
      {0.0006, "0.001s"},        {2.0005, "2.001s"},  // held as a little above
      {0.1235, "0.123s"},        {-0.25, "-0.250s"},
      {86400.125, "86400.125s"}, {1e20, "100000000000000000000.000s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::seconds(c.seconds), c.expected) << c.seconds;
  }
  // Past what fits the short buffer, and what is no number, read as the formatting library
  // writes them.
  for (double value : {1e300, -1e300, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(text::seconds(value), fmt::format("{:.3f}s", value)) << value;
  }
}

}  // namespace
}  // namespace velto::sim
