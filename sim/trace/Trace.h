// The timeline of a run: one event per line at the platform boundary.
#pragma once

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
};

struct TraceField {
  std::string key;
  std::string value;
  friend bool operator==(const TraceField&, const TraceField&) = default;
};

struct TraceEvent {
  Duration at{};  // since the device booted
  std::string area;
  Direction direction = Direction::world;
  std::string event;
  std::vector<TraceField> fields;
  // The text line, made once as the trace takes the event; expectations, the timeline and the
  // text output all read it (`Trace::lineOf`).
  std::string line;
};

class Trace {
 public:
  using Listener = std::function<void(const TraceEvent&)>;

  void add(TraceEvent event);
  const std::vector<TraceEvent>& events() const { return events_; }
  std::size_t violations() const { return violations_; }
  void clear();

  // Called with every event as it is added (for live output).
  void setListener(Listener listener) { listener_ = std::move(listener); }

  // "00:01.250  call   → reportNewIncomingCall  uuid=… video=no"
  static std::string formatLine(const TraceEvent& event);
  // The line the trace made for `event`, or made now for one it never took.
  static std::string lineOf(const TraceEvent& event) {
    return event.line.empty() ? formatLine(event) : event.line;
  }
  // One JSON object per event, for tools.
  static std::string formatJson(const TraceEvent& event);
  std::string text() const;

  // Quoted when empty or when it holds spaces or quotes, so that lines split back cleanly;
  // compact JSON objects and arrays stand as they are.
  static std::string quoteIfNeeded(std::string_view value);
  // Tokens are long and secret-ish; the trace shows their first eight digits.
  static std::string shortToken(std::string_view hex);
  // From now on `hex`, a token the device was issued, shows only as its short form wherever it
  // appears in an event (a page may hand it back in any value it returns or logs).
  void hideToken(std::string hex);

 private:
  // Shortens every hidden token in the event's text and fields.
  void shortenTokens(TraceEvent& event) const;

  std::vector<TraceEvent> events_;
  std::size_t violations_ = 0;
  Listener listener_;
  std::vector<std::pair<std::string, std::string>> tokens_;  // each with its short form
};

}  // namespace velto::sim
