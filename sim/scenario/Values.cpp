#include "sim/scenario/Values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <numeric>

#include "sim/trace/TraceText.h"

namespace velto::sim::scenario {

std::optional<Template> Template::make(std::string text, std::string* error) {
  Template out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 3, "$${") == 0) {
      at += 2;
      continue;
    }
    if (text.compare(at, 2, "${") != 0) {
      continue;
    }
    const auto close = text.find('}', at);
    if (close == std::string::npos) {
      *error = fmt::format("unclosed placeholder '{}'", text.substr(at));
      return std::nullopt;
    }
    const std::string_view inner = std::string_view(text).substr(at + 2, close - at - 2);
    Placeholder part{at, close - at + 1, Duration{}};
    bool good = inner == "now";
    if (!good && inner.size() > 4 && inner.substr(0, 3) == "now" &&
        (inner[3] == '+' || inner[3] == '-')) {
      bool tooLong = false;
      if (auto offset = parseDuration(inner.substr(4), &tooLong)) {
        part.offset = inner[3] == '+' ? *offset : -*offset;
        good = true;
      } else if (tooLong) {
        *error = fmt::format("placeholder '${{{}}}' reaches too far: at most 100 days", inner);
        return std::nullopt;
      }
    }
    if (!good) {
      *error = fmt::format(
          "unknown placeholder '${{{}}}': write ${{now}}, ${{now+30s}} or "
          "${{now-5s}} (and $${{ for a literal ${{)",
          inner);
      return std::nullopt;
    }
    out.parts_.push_back(part);
    at = close;
  }
  out.text_ = std::move(text);
  return out;
}

std::string Template::expand(TimePoint now) const {
  std::string out;
  std::size_t at = 0;
  auto copyLiteral = [&](std::size_t end) {
    for (; at < end; ++at) {
      if (text_.compare(at, 3, "$${") == 0) {
        out += "${";
        at += 2;
      } else {
        out += text_[at];
      }
    }
  };
  for (const auto& part : parts_) {
    copyLiteral(part.begin);
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(now + part.offset);
    out += std::to_string(ms.time_since_epoch().count());
    at = part.begin + part.length;
  }
  copyLiteral(text_.size());
  return out;
}

std::string Template::probe() const {
  std::string out = text_;
  for (const auto& part : parts_) {
    out.replace(part.begin, part.length, "1" + std::string(part.length - 1, '0'));
  }
  return out;
}

namespace {

bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// One term of a duration: a number with an optional fraction, and its unit in nanoseconds.
struct Term {
  std::int64_t whole = 0;  // capped just above `limit`, so that it cannot overflow
  std::int64_t fraction = 0;
  std::int64_t scale = 1;  // the fraction is `fraction / scale`
  std::int64_t unit = 0;
};

std::int64_t readUnit(std::string_view text, std::size_t& at) {
  struct Unit {
    std::string_view name;
    std::int64_t nanoseconds;
  };
  // "ms" before "m", so that milliseconds are not read as minutes.
  static constexpr Unit kUnits[] = {
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  for (const auto& unit : kUnits) {
    if (text.compare(at, unit.name.size(), unit.name) == 0) {
      at += unit.name.size();
      return unit.nanoseconds;
    }
  }
  return 0;
}

// Reads the term at `at` and moves past it; absent when it is malformed.
std::optional<Term> readTerm(std::string_view text, std::size_t& at, std::int64_t limit) {
  Term term;
  std::size_t digits = 0;
  for (; at < text.size() && isDigit(text[at]); ++at) {
    ++digits;
    if (term.whole <= limit) {
      term.whole = term.whole * 10 + (text[at] - '0');
    }
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t fractionDigits = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
      if (fractionDigits++ < 9) {
        term.fraction = term.fraction * 10 + (text[at] - '0');
        term.scale *= 10;
      }
    }
    if (fractionDigits == 0) {
      return std::nullopt;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  term.unit = readUnit(text, at);
  if (term.unit == 0) {
    return std::nullopt;
  }
  return term;
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view text, bool* tooLong) {
  using namespace std::chrono;
  if (tooLong != nullptr) {
    *tooLong = false;
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Every sum stays within this, so nothing below can overflow.
  const std::int64_t limit = duration_cast<nanoseconds>(kLongestDuration).count();
  bool over = false;
  std::int64_t total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto term = readTerm(text, at, limit);
    if (!term) {
      return std::nullopt;
    }
    if (over || term->whole > (limit - total) / term->unit) {
      over = true;  // the rest is still read, so that a malformed text is told as such
      continue;
    }
    // fraction / scale of a unit, exactly and in range: reduced, the product is at most the
    // least common multiple of unit and scale, which is small.
    const std::int64_t common = std::gcd(term->unit, term->scale);
    const std::int64_t part = term->fraction * (term->unit / common) / (term->scale / common);
    total += term->whole * term->unit;
    if (part > limit - total) {
      over = true;
      continue;
    }
    total += part;
  }
  if (over) {
    if (tooLong != nullptr) {
      *tooLong = true;
    }
    return std::nullopt;
  }
  return duration_cast<Duration>(nanoseconds(total));
}

std::string formatDuration(Duration duration) {
  return text::duration(duration);
}

std::optional<TimePoint> parseUtcTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    if (at + length > text.size()) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  const auto y = number(0, 4);
  const auto mo = number(5, 2);
  const auto d = number(8, 2);
  const auto h = number(11, 2);
  const auto mi = number(14, 2);
  const auto s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !is(4, '-') || !is(7, '-') || !is(10, 'T') ||
      !is(13, ':') || !is(16, ':') || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  // The clock counts nanoseconds from 1970 and reaches only 2262; the margin is for the run.
  if (*y < kEarliestStartYear || *y > kLatestStartYear) {
    return std::nullopt;
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  if (!date.ok()) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (is(at, '.')) {
    ++at;
    std::int64_t scale = 1'000'000'000;
    const std::size_t begin = at;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      scale /= 10;
      fraction += nanoseconds((text[at] - '0') * scale);
    }
    if (at == begin) {
      return std::nullopt;
    }
  }
  if (!is(at, 'Z') || at + 1 != text.size()) {
    return std::nullopt;
  }
  const auto moment = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
  return time_point_cast<Duration>(moment);
}

std::string formatUtcTime(TimePoint moment) {
  using namespace std::chrono;
  const auto day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> time(duration_cast<nanoseconds>(moment - day));
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const auto& candidate : candidates) {
    const auto distance = editDistance(word, candidate);
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // Two edits is a slip; more, or as many as the word is long, is another word.
  if (!best || bestDistance > 2 || bestDistance >= word.size()) {
    return std::nullopt;
  }
  return best;
}

}  // namespace velto::sim::scenario
