// Reading a run's trace in a test: choose events (since a mark, by area, direction, event name or
// field), then read them as lines, count them, or look for lines holding some text.
//
//   TraceQuery trace(device.trace());
//   const auto before = trace.mark();
//   ... act ...
//   trace.since(before).event(sim::event::call::fulfill).size();  // how many such events
//   trace.area(sim::area::web).as(LineForm::plain).lines();       // "loadRequest url=https://…"
//   trace.since(before).has({"reportNewIncomingCall", kCall});     // a line holding every part
//   trace.inOrder({{"loadRequest"}, {"page loaded"}});             // lines in that order
//
// An event is named as `sim/trace/EventNames.h` declares it (`sim::event::…`); a line's parts are
// timeline text. A line matches `parts` when it contains every one of them, in the query's line
// form. A query is a small value: narrowing returns a new one, and none outlives the trace (the
// device) it reads.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/trace/EventNames.h"
#include "sim/trace/Trace.h"
#include "sim/trace/TraceText.h"

namespace velto::testing {

// How a query writes an event as a line.
enum class LineForm {
  timeline,  // as the run prints it: "00:01.250  call   →  reportNewIncomingCall  uuid=…"
  untimed,   // arrow, event and quoted fields: "→ reportNewIncomingCall uuid=… handle=\"A B\""
  plain,     // event and fields as they are: "reportNewIncomingCall uuid=… handle=A B"
};

class TraceQuery {
 public:
  using Parts = std::vector<std::string>;

  explicit TraceQuery(const sim::Trace& trace, LineForm form = LineForm::timeline)
      : trace_(&trace), form_(form) {}

  // Where the trace ends now: what happens next is `since(mark())`.
  std::size_t mark() const { return trace_->events().size(); }

  // Narrower queries: events from a mark on, of an area, a direction, an event name, a field.
  TraceQuery since(std::size_t mark) const {
    auto narrower = *this;
    narrower.from_ = mark;
    return narrower;
  }
  TraceQuery area(std::string_view area) const {
    return where([area = std::string(area)](const sim::TraceEvent& e) { return e.area == area; });
  }
  TraceQuery direction(sim::Direction direction) const {
    return where([direction](const sim::TraceEvent& e) { return e.direction == direction; });
  }
  TraceQuery event(std::string_view name) const {
    return where([name = std::string(name)](const sim::TraceEvent& e) { return e.event == name; });
  }
  TraceQuery field(std::string_view key, std::string_view value) const {
    return where([key = std::string(key), value = std::string(value)](const sim::TraceEvent& e) {
      for (const auto& f : e.fields) {
        if (f.key == key && f.value == value) {
          return true;
        }
      }
      return false;
    });
  }
  // The same events, written in another form.
  TraceQuery as(LineForm form) const {
    auto other = *this;
    other.form_ = form;
    return other;
  }

  // The events chosen, oldest first.
  std::vector<const sim::TraceEvent*> events() const {
    std::vector<const sim::TraceEvent*> out;
    const auto& all = trace_->events();
    for (std::size_t i = from_; i < all.size(); ++i) {
      if (chosen(all[i])) {
        out.push_back(&all[i]);
      }
    }
    return out;
  }
  std::size_t size() const { return events().size(); }
  bool empty() const { return events().empty(); }
  // The event names alone.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto* e : events()) {
      out.push_back(e->event.str());
    }
    return out;
  }
  // Where in the whole trace the first chosen event stands (comparable with marks).
  std::optional<std::size_t> first() const {
    const auto& all = trace_->events();
    for (std::size_t i = from_; i < all.size(); ++i) {
      if (chosen(all[i])) {
        return i;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto* e : events()) {
      out.push_back(line(*e, form_));
    }
    return out;
  }
  // How many lines hold every one of `parts`.
  std::size_t count(const Parts& parts) const {
    std::size_t n = 0;
    for (const auto& l : lines()) {
      n += matches(l, parts) ? 1 : 0;
    }
    return n;
  }
  // The index in `lines()` of the first line holding every one of `parts`.
  std::optional<std::size_t> find(const Parts& parts) const {
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (matches(all[i], parts)) {
        return i;
      }
    }
    return std::nullopt;
  }
  bool has(const Parts& parts) const { return find(parts).has_value(); }

  // Each step's line comes after the previous step's line; on failure, says which step is missing
  // and shows the lines.
  ::testing::AssertionResult inOrder(const std::vector<Parts>& steps) const {
    const auto all = lines();
    std::size_t at = 0;
    for (const auto& step : steps) {
      while (at < all.size() && !matches(all[at], step)) {
        ++at;
      }
      if (at == all.size()) {
        std::string wanted;
        for (const auto& part : step) {
          wanted += "[" + part + "]";
        }
        return ::testing::AssertionFailure()
               << "no line " << wanted << " in the expected order in:\n"
               << text();
      }
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  // The chosen lines, indented one to a line, for failure messages.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) {
      out += "  " + l + "\n";
    }
    return out;
  }

  static std::string line(const sim::TraceEvent& e, LineForm form) {
    switch (form) {
      case LineForm::timeline:
        return sim::Trace::formatLine(e);
      case LineForm::untimed:
        return fieldsAfter(std::string(sim::text::arrow(e.direction)) + " " + e.event, e, true);
      case LineForm::plain:
        return fieldsAfter(e.event.str(), e, false);
    }
    return {};
  }

 private:
  TraceQuery where(std::function<bool(const sim::TraceEvent&)> test) const {
    auto narrower = *this;
    narrower.tests_.push_back(std::move(test));
    return narrower;
  }
  bool chosen(const sim::TraceEvent& e) const {
    for (const auto& test : tests_) {
      if (!test(e)) {
        return false;
      }
    }
    return true;
  }
  static bool matches(const std::string& line, const Parts& parts) {
    for (const auto& part : parts) {
      if (line.find(part) == std::string::npos) {
        return false;
      }
    }
    return true;
  }
  static std::string fieldsAfter(std::string line, const sim::TraceEvent& e, bool quoted) {
    for (const auto& f : e.fields) {
      line += " " + f.key + "=" + (quoted ? sim::Trace::quoteIfNeeded(f.value) : f.value);
    }
    return line;
  }

  const sim::Trace* trace_;
  LineForm form_;
  std::size_t from_ = 0;
  std::vector<std::function<bool(const sim::TraceEvent&)>> tests_;
};

}  // namespace velto::testing
