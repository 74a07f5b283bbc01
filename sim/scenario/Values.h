// The values a scenario writes: durations, UTC times, text with time placeholders, and the
// nearest-word suggestions its error messages make.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/foundation/RunLoop.h"

namespace velto::sim::scenario {

// Text that may hold `${now}`, `${now+30s}` or `${now-5s}`: replaced, when the command runs, by
// that moment as whole milliseconds since 1970 (the way the platform carries expiries). `$${`
// stands for a literal `${`.
class Template {
 public:
  Template() = default;
  // Checks the placeholders; the message says what is wrong with the first bad one.
  static std::optional<Template> make(std::string text, std::string* error);

  const std::string& text() const { return text_; }
  std::string expand(TimePoint now) const;
  // The text with every placeholder replaced by digits of the same length, so that its JSON
  // shape can be checked before the command runs.
  std::string probe() const;

 private:
  struct Placeholder {
    std::size_t begin = 0;  // in `text_`
    std::size_t length = 0;
    Duration offset{};
  };
  std::string text_;
  std::vector<Placeholder> parts_;
};

// The longest duration a scenario may write: far beyond any deadline or time-out the app knows,
// and far within what the virtual clock can count.
inline constexpr std::chrono::hours kLongestDuration{24 * 100};

// "500ms", "2s", "1.5s", "1m", "1h", or several joined ("1m30s"). Absent when malformed or longer
// than kLongestDuration; `tooLong`, when given, tells the second.
std::optional<Duration> parseDuration(std::string_view text, bool* tooLong = nullptr);
// "2.500s", as the trace shows intervals.
std::string formatDuration(Duration duration);
// The years a run may start in.
inline constexpr int kEarliestStartYear = 1970;
inline constexpr int kLatestStartYear = 2200;
// "2026-03-01T09:00:00Z" (seconds may carry a fraction). Absent when malformed or outside the
// years above.
std::optional<TimePoint> parseUtcTime(std::string_view text);
// The same form, the fraction only when there is one ("2026-03-01T09:00:00.25Z"): parseUtcTime
// reads it back as the same moment.
std::string formatUtcTime(TimePoint moment);

// Optimal string alignment distance (edits, with swapped neighbours counting as one).
std::size_t editDistance(std::string_view a, std::string_view b);
// The candidate nearest to `word`, if it is near enough to be a likely slip.
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

}  // namespace velto::sim::scenario
