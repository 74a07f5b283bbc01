// The timeline of a run: one event per line at the platform boundary.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/foundation/RunLoop.h"

namespace velto::sim {

enum class Direction {
  toPlatform,  // → the app called the platform
  toApp,       // ← the platform called the app
  world,       // • the outside world acted (the user, the network, the push service's sender)
  violation,   // !! a platform rule was broken
  failure,  // ✗ the run fails for a reason of the tool's own (the page threw, time ran out, …)
};

struct TraceField {
  std::string key;
  std::string value;
  // The web page wrote this value: what it logs, posts, throws or returns, the script run as its
  // own, the address its script navigates to. The timeline shows it as any other; an expectation
  // finds text in it only when it names the event (`TraceEvent::contains`), so that a page cannot
  // write the line a scenario waits for.
  bool fromPage = false;

  // A value the page wrote.
  static TraceField page(std::string key, std::string value) {
    return {std::move(key), std::move(value), true};
  }
  friend bool operator==(const TraceField&, const TraceField&) = default;
};

struct TraceEvent;

// The lines of an event, made the first time one is read and kept with it: most events of a run
// are never read as text (no output, no expectation looks at them), so none is made as the trace
// takes the event.
class TraceLines {
 private:
  friend struct TraceEvent;
  friend class Trace;
  std::string line_;
  std::string ownLine_;
  bool made_ = false;
};

struct TraceEvent {
  Duration at{};  // since the device booted
  std::string area;
  Direction direction = Direction::world;
  std::string event;
  std::vector<TraceField> fields;
  // Made on first reading (`line()`); an event's fields do not change once the trace took it.
  mutable TraceLines lines{};

  // The text line; expectations, the timeline and the text output all read it.
  const std::string& line() const;
  // The same line with each value the page wrote blanked out; empty when the event holds none.
  const std::string& ownLine() const;

  // Whether an expectation's text (or pattern) names this event: it holds the event's name, such
  // as "page console".
  bool namedBy(std::string_view expected) const {
    return expected.find(event) != std::string_view::npos;
  }
  // What an expectation reads of the event: the whole line when it names the event, otherwise the
  // line without what the page wrote.
  const std::string& lineFor(bool named) const {
    return named || ownLine().empty() ? line() : ownLine();
  }
  // Whether the line holds `text` where an expectation of that text may find it.
  bool contains(std::string_view text) const {
    return lineFor(namedBy(text)).find(text) != std::string::npos;
  }

 private:
  void makeLines() const;
};

// The events a trace still holds, numbered from the run's first: `size()` counts every event the
// trace took and `operator[]` takes those numbers, so that a reader's position stays valid after
// older events were forgotten (`Trace::forgetBefore`). Iteration covers the events still held.
class TraceEvents {
 public:
  using const_iterator = std::deque<TraceEvent>::const_iterator;

  std::size_t size() const { return base_ + held_.size(); }
  bool empty() const { return size() == 0; }
  // The number of the oldest event still held.
  std::size_t first() const { return base_; }
  const TraceEvent& operator[](std::size_t index) const { return held_[index - base_]; }
  const TraceEvent& back() const { return held_.back(); }
  const_iterator begin() const { return held_.begin(); }
  const_iterator end() const { return held_.end(); }

 private:
  friend class Trace;
  // held_[i] is event base_ + i. A deque: forgetting the oldest moves none of the rest, and an
  // event stays where it is while later ones are added.
  std::deque<TraceEvent> held_;
  std::size_t base_ = 0;
};

class Trace {
 public:
  using Listener = std::function<void(const TraceEvent&)>;

  void add(TraceEvent event);
  const TraceEvents& events() const { return events_; }
  std::size_t violations() const { return violations_; }
  // The line of every broken rule, kept even when the events are forgotten.
  const std::vector<std::string>& violationLines() const { return violationLines_; }
  // The failure lines (✗): not the app's fault, but the run fails for them all the same.
  std::size_t failures() const { return failureLines_.size(); }
  const std::vector<std::string>& failureLines() const { return failureLines_; }
  void clear();
  // Drops the events numbered below `index`: a long run keeps only what its readers still need.
  void forgetBefore(std::size_t index);

  // Called with every event as it is added (for live output).
  void setListener(Listener listener) { listener_ = std::move(listener); }

  // "00:01.250  call   → reportNewIncomingCall  uuid=… video=no"
  static std::string formatLine(const TraceEvent& event);
  // The same line with each value the page wrote (`TraceField::fromPage`) replaced by a mark no
  // timeline line holds; empty when the event holds none.
  static std::string formatOwnLine(const TraceEvent& event);
  // The line the trace made for `event`, or made now for one it never took (or whose line was
  // never read).
  static std::string lineOf(const TraceEvent& event) {
    return event.lines.made_ ? event.lines.line_ : formatLine(event);
  }
  // Writes the line of `event` to the end of `out`, and a newline after it.
  static void appendLine(std::string& out, const TraceEvent& event);
  // One JSON object per event, for tools.
  static std::string formatJson(const TraceEvent& event);
  std::string text() const;

  // Quoted when empty or when it holds spaces or quotes, so that lines split back cleanly;
  // compact JSON objects and arrays stand as they are.
  static std::string quoteIfNeeded(std::string_view value);
  // Tokens are long and secret-ish; the trace shows their first eight digits.
  static std::string shortToken(std::string_view hex);
  // From now on `hex`, a token the device was issued, shows only as its short form wherever it
  // appears in an event, in any letter case (a page may hand it back in any value it returns or
  // logs, upper-cased as well).
  void hideToken(std::string hex);

 private:
  // Shortens every hidden token in the event's text and fields.
  void shortenTokens(TraceEvent& event) const;

  TraceEvents events_;
  std::size_t violations_ = 0;
  std::vector<std::string> violationLines_;
  std::vector<std::string> failureLines_;
  Listener listener_;
  // Each in lower case, with its short form.
  std::vector<std::pair<std::string, std::string>> tokens_;
};

}  // namespace velto::sim
