// The timeline of a run: one event per line at the platform boundary.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/deque.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/foundation.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

enum class Direction {
  toPlatform,  // → the app called the platform
  toApp,       // ← the platform called the app
  world,       // • the outside world acted (the user, the network, the push service's sender)
  violation,   // !! a platform rule was broken
  failure,  // ✗ the run fails for a reason of the tool's own (the page threw, time ran out, …)
};

// Text a trace holds that is, most of the time, a constant of the program (an area, an event's
// name, a field's key): a view of the constant, with no copy; otherwise a copy of its own.
class TraceText {
 public:
  constexpr TraceText() = default;
  // A string literal, whose storage lasts as long as the program; only a literal compiles here.
  template <std::size_t N>
  consteval TraceText(const char (&literal)[N]) : view_(literal, N - 1) {}  // NOLINT
  TraceText(std::string text)  // NOLINT: text made at run time is moved in
      : owned_(new std::string(std::move(text))), view_(*owned_) {}
  // `text` as a constant when it is one of the trace's declared names or areas (its storage is
  // the constant's), otherwise a copy.
  static TraceText named(std::string_view text);
  // `text`, which the caller knows lives as long as the program.
  static TraceText constant(std::string_view text) {
    TraceText out;
    out.view_ = text;
    return out;
  }

  TraceText(const TraceText& other)
      : owned_(other.owned_ != nullptr ? new std::string(*other.owned_) : nullptr),
        view_(owned_ != nullptr ? std::string_view(*owned_) : other.view_) {}
  constexpr TraceText(TraceText&& other) noexcept
      : owned_(std::exchange(other.owned_, nullptr)), view_(std::exchange(other.view_, {})) {}
  TraceText& operator=(const TraceText& other) {
    if (this != &other) {
      *this = TraceText(other);
    }
    return *this;
  }
  constexpr TraceText& operator=(TraceText&& other) noexcept {
    if (this != &other) {
      delete owned_;
      owned_ = std::exchange(other.owned_, nullptr);
      view_ = std::exchange(other.view_, {});
    }
    return *this;
  }
  // The string is held by pointer, so that it stays where it is when the text moves and the view
  // into it stays valid; a constant holds none.
  constexpr ~TraceText() { delete owned_; }

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: read as the text it is
  std::string str() const { return std::string(view_); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const char* data() const { return view_.data(); }

  friend bool operator==(const TraceText& a, const TraceText& b) { return a.view_ == b.view_; }
  friend bool operator==(const TraceText& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(const TraceText& a, const char* b) { return a.view_ == b; }
  friend bool operator==(const TraceText& a, const std::string& b) { return a.view_ == b; }
  friend std::string operator+(std::string a, const TraceText& b) { return a.append(b.view_); }
  friend std::ostream& operator<<(std::ostream& out, const TraceText& text);

 private:
  std::string* owned_ = nullptr;
  std::string_view view_;
};

// A field's value. Numbers, durations and identifiers are kept as they are and written as text only
// when something reads them (most values of a run are never read); text is moved in, and a
// constant the caller names as one (`constant`, `yesNo`) is kept as a view.
class TraceValue {
 public:
  TraceValue() = default;
  TraceValue(std::string text) : text_(std::move(text)) {}  // NOLINT
  TraceValue(const char* text) : text_(text) {}             // NOLINT: copied, its storage unknown
  TraceValue(std::string_view text) : text_(text) {}        // NOLINT: copied, its storage unknown

  // `text`, which lives as long as the program (a name the platform gives a value).
  static TraceValue constant(std::string_view text) {
    TraceValue out;
    out.kind_ = Kind::constant;
    out.constant_ = {text.data(), text.size()};
    return out;
  }
  // "yes" or "no".
  static TraceValue yesNo(bool value) { return constant(value ? "yes" : "no"); }
  // In decimal, as `std::to_string` writes it (an integer only: a fraction is written otherwise).
  template <std::integral T>
  static TraceValue number(T value) {
    TraceValue out;
    if constexpr (std::is_signed_v<T>) {
      out.kind_ = Kind::number;
      out.number_ = value;
    } else {
      out.kind_ = Kind::unsignedNumber;
      out.unsigned_ = value;
    }
    return out;
  }
  // "1.500s"
  static TraceValue seconds(double value) {
    TraceValue out;
    out.kind_ = Kind::seconds;
    out.seconds_ = value;
    return out;
  }
  static TraceValue duration(Duration value);
  // "00:01.250", a time since the device booted as the timeline's first column writes it.
  static TraceValue time(Duration sinceBoot) {
    TraceValue out;
    out.kind_ = Kind::time;
    out.time_ = sinceBoot.count();
    return out;
  }
  // In canonical lower case, the form the page receives.
  static TraceValue uuid(const platform::UUID& uuid) {
    TraceValue out;
    out.kind_ = Kind::uuid;
    out.uuid_ = uuid.bytes();
    return out;
  }

  TraceValue(const TraceValue&) = default;
  TraceValue(TraceValue&&) noexcept = default;
  TraceValue& operator=(const TraceValue&) = default;
  TraceValue& operator=(TraceValue&&) noexcept = default;
  ~TraceValue() = default;

  // The value's text, written the first time it is read and kept.
  std::string_view text() const {
    if (kind_ == Kind::text) {
      return text_;
    }
    if (kind_ == Kind::constant) {
      return {constant_.data, constant_.size};
    }
    write();
    return text_;
  }
  operator std::string_view() const { return text(); }  // NOLINT: read as the text it is
  std::string str() const { return std::string(text()); }
  std::size_t size() const { return text().size(); }
  bool empty() const { return text().empty(); }
  // No longer than this once written: a value shorter than a token cannot hold it, unwritten.
  std::size_t sizeAtMost() const;
  // Its text, written and held as text of its own from now on, for the trace to change.
  std::string& ownText();

  friend bool operator==(const TraceValue& a, const TraceValue& b) { return a.text() == b.text(); }
  friend bool operator==(const TraceValue& a, std::string_view b) { return a.text() == b; }
  friend bool operator==(const TraceValue& a, const char* b) { return a.text() == b; }
  friend bool operator==(const TraceValue& a, const std::string& b) { return a.text() == b; }
  friend std::string operator+(std::string a, const TraceValue& b) { return a.append(b.text()); }
  friend std::ostream& operator<<(std::ostream& out, const TraceValue& value);

 private:
  enum class Kind : std::uint8_t { text, constant, number, unsignedNumber, seconds, time, uuid };
  // A constant's text (a view would make the union's default construction non-trivial).
  struct Constant {
    const char* data;
    std::size_t size;
  };
  // Writes a typed value's text into `text_`; it reads as text from then on.
  void write() const;

  mutable std::string text_;
  mutable Kind kind_ = Kind::text;
  union {
    std::int64_t unset_ = 0;
    Constant constant_;
    std::int64_t number_;
    std::uint64_t unsigned_;
    double seconds_;
    Duration::rep time_;
    platform::UUID::Bytes uuid_;
  };
};

struct TraceField {
  TraceText key;
  TraceValue value;
  // The web page wrote this value: what it logs, posts, throws or returns, the script run as its
  // own, the address its script navigates to. The timeline shows it as any other; an expectation
  // finds text in it only when it names the event (`TraceEvent::contains`), so that a page cannot
  // write the line a scenario waits for.
  bool fromPage = false;

  // A value the page wrote.
  static TraceField page(TraceText key, TraceValue value) {
    return {std::move(key), std::move(value), true};
  }
  friend bool operator==(const TraceField&, const TraceField&) = default;
};

// An event's fields: most events have few, held in the event itself.
using TraceFields = boost::container::small_vector<TraceField, 4>;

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
  TraceText area;
  Direction direction = Direction::world;
  TraceText event;
  TraceFields fields;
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
  // Blocks of many events: an event with its fields in it is large, and a deque of one event a
  // block (the standard one's, at this size) would allocate for each event added.
  using Held =
      boost::container::deque<TraceEvent, void,
                              boost::container::deque_options_t<boost::container::block_size<32u>>>;

 public:
  using const_iterator = Held::const_iterator;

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
  Held held_;
  std::size_t base_ = 0;
};

class Trace {
 public:
  using Listener = std::function<void(const TraceEvent&)>;

  void add(TraceEvent event);
  // The same, the event made in its place in the trace, its fields moved there once.
  void add(Duration at, TraceText area, Direction direction, TraceText event, TraceFields&& fields);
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
  // Counts a broken rule or a failure the trace has just taken and tells the listener.
  void took(const TraceEvent& event);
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
