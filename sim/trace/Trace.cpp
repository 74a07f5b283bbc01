#include "sim/trace/Trace.h"

#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <ostream>
#include <unordered_set>

#include <fmt/format.h>

#include <iterator>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace velto::sim {

namespace {

// The storage of every declared name and area. A name passed as its constant is found by its
// address alone, without reading its text, in an open-addressed table built once (every line looks
// up two); one at another address (the same literal may be stored once for each file that uses it,
// or the text made at run time) by its text.
class Constants {
 public:
  Constants() {
    const std::string_view areas[] = {area::app,  area::audio, area::bundle,  area::call,
                                      area::page, area::push,  area::system,  area::timer,
                                      area::ui,   area::web,   area::contract};
    for (const auto name : areas) {
      insert(name);
      for (const auto declared : event::declared(name)) {
        insert(declared);
      }
    }
  }

  // The constant that holds `text`, or nothing.
  std::optional<std::string_view> find(std::string_view text) const {
    for (auto at = slot(text.data());; at = (at + 1) % kSlots) {
      const auto& entry = slots_[at];
      if (entry.data == nullptr) {
        break;
      }
      if (entry.data == text.data() && entry.size == text.size()) {
        return text;
      }
    }
    const auto found = byText_.find(text);
    if (found == byText_.end()) {
      return std::nullopt;
    }
    return *found;
  }

 private:
  // Far more than the names declared, so that a lookup rarely goes past its first slot.
  static constexpr std::size_t kSlots = 4096;
  struct Entry {
    const char* data = nullptr;
    std::size_t size = 0;
  };

  static std::size_t slot(const char* data) {
    const auto bits = reinterpret_cast<std::uintptr_t>(data);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 52) % kSlots;
  }
  void insert(std::string_view text) {
    if (text.empty() || !byText_.insert(text).second) {
      return;
    }
    if (byText_.size() >= kSlots / 2) {
      return;  // a table past half full would only be slower: such a name is found by its text
    }
    auto at = slot(text.data());
    while (slots_[at].data != nullptr) {
      at = (at + 1) % kSlots;
    }
    slots_[at] = {text.data(), text.size()};
  }

  std::array<Entry, kSlots> slots_{};
  std::unordered_set<std::string_view> byText_;
};

}  // namespace

TraceText TraceText::named(std::string_view text) {
  static const Constants constants;
  if (const auto constant = constants.find(text)) {
    return TraceText::constant(*constant);
  }
  return TraceText(std::string(text));
}

std::ostream& operator<<(std::ostream& out, const TraceText& text) {
  return out << text.view();
}

std::ostream& operator<<(std::ostream& out, const TraceValue& value) {
  return out << value.text();
}

TraceValue TraceValue::duration(Duration value) {
  return seconds(std::chrono::duration<double>(value).count());
}

std::size_t TraceValue::sizeAtMost() const {
  switch (kind_) {
    case Kind::text:
      return text_.size();
    case Kind::constant:
      return constant_.size;
    case Kind::number:
    case Kind::unsignedNumber:
      return 20;  // "-9223372036854775808", "18446744073709551615"
    case Kind::seconds:
      // Fixed with three decimals: long only for values no timer or wait has.
      return seconds_ > -1e15 && seconds_ < 1e15 ? 24 : std::string::npos;
    case Kind::time:
      return 32;
    case Kind::uuid:
      return 36;
  }
  return std::string::npos;
}

std::string& TraceValue::ownText() {
  if (kind_ == Kind::constant) {
    text_.assign(constant_.data, constant_.size);
    kind_ = Kind::text;
  } else if (kind_ != Kind::text) {
    write();
  }
  return text_;
}

void TraceValue::write() const {
  switch (kind_) {
    case Kind::text:
    case Kind::constant:
      return;
    case Kind::number: {
      char digits[24];
      const auto end = std::to_chars(std::begin(digits), std::end(digits), number_).ptr;
      text_.assign(digits, end);
      break;
    }
    case Kind::unsignedNumber: {
      char digits[24];
      const auto end = std::to_chars(std::begin(digits), std::end(digits), unsigned_).ptr;
      text_.assign(digits, end);
      break;
    }
    case Kind::seconds:
      text_ = text::seconds(seconds_);
      break;
    case Kind::time:
      text_ = text::time(Duration(time_));
      break;
    case Kind::uuid: {
      // The canonical form in lower case, as `UUID::lowercaseString` writes it; written here
      // digit by digit, since the contract checker reads several on every call.
      constexpr std::string_view digits = "0123456789abcdef";
      text_.resize(36);
      std::size_t at = 0;
      for (std::size_t i = 0; i < uuid_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
          text_[at++] = '-';
        }
        text_[at++] = digits[uuid_[i] >> 4];
        text_[at++] = digits[uuid_[i] & 0xf];
      }
      break;
    }
  }
  kind_ = Kind::text;
}

void Trace::add(Duration at, TraceText area, Direction direction, TraceText event,
                TraceFields&& fields) {
  // Made where it is held: its fields are moved once, from the caller's (member by member, as
  // not every compiler the project builds with makes an aggregate from parentheses).
  auto& held = events_.held_.emplace_back();
  held.at = at;
  held.area = std::move(area);
  held.direction = direction;
  held.event = std::move(event);
  held.fields = std::move(fields);
  shortenTokens(held);
  took(held);
}

void Trace::add(TraceEvent event) {
  shortenTokens(event);
  // A line read before the trace took the event may hold a token the trace hides.
  event.lines = TraceLines{};
  took(events_.held_.emplace_back(std::move(event)));
}

void Trace::took(const TraceEvent& event) {
  if (event.direction == Direction::violation) {
    ++violations_;
    violationLines_.push_back(event.line());
  } else if (event.direction == Direction::failure) {
    failureLines_.push_back(event.line());
  }
  if (listener_) {
    listener_(event);
  }
}

void Trace::clear() {
  events_ = TraceEvents{};
  violations_ = 0;
  violationLines_.clear();
  failureLines_.clear();
}

void Trace::forgetBefore(std::size_t index) {
  auto& held = events_.held_;
  while (events_.base_ < index && !held.empty()) {
    held.pop_front();
    ++events_.base_;
  }
}

const std::string& TraceEvent::line() const {
  if (!lines.made_) {
    makeLines();
  }
  return lines.line_;
}

const std::string& TraceEvent::ownLine() const {
  if (!lines.made_) {
    makeLines();
  }
  return lines.ownLine_;
}

void TraceEvent::makeLines() const {
  lines.line_ = Trace::formatLine(*this);
  lines.ownLine_ = Trace::formatOwnLine(*this);
  lines.made_ = true;
}

namespace {

std::string_view directionName(Direction direction) {
  switch (direction) {
    case Direction::toPlatform:
      return "app-to-platform";
    case Direction::toApp:
      return "platform-to-app";
    case Direction::world:
      return "world";
    case Direction::violation:
      return "violation";
    case Direction::failure:
      return "failure";
  }
  return "?";
}

}  // namespace

namespace {

// Control characters (C0 and DEL) would break the one line an event is, or hide in it.
bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// A control character as an escape: \n, \r, \t, or \u00XX.
void appendEscapedControl(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
  }
}

// `value` with its control characters escaped; the rest as it is.
void appendWithoutControls(std::string& out, std::string_view value) {
  for (char c : value) {
    if (isControl(c)) {
      appendEscapedControl(out, c);
    } else {
      out += c;
    }
  }
}

// Quoted when empty or when it holds a blank, a quote, `=` or a control character, whatever it
// starts with, so that lines split back cleanly and one rule says when a value is quoted.
void appendQuotedIfNeeded(std::string& out, std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || isControl(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    if (isControl(c)) {
      appendEscapedControl(out, c);
    } else {
      out += c;
    }
  }
  out += '"';
}

// The arrow with the padding to its column's width of two.
std::string_view paddedArrow(Direction direction) {
  switch (direction) {
    case Direction::toPlatform:
      return "→ ";
    case Direction::toApp:
      return "← ";
    case Direction::world:
      return "• ";
    case Direction::violation:
      return "!!";
    case Direction::failure:
      return "✗ ";
  }
  return "? ";
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Trace::quoteIfNeeded(std::string_view value) {
  std::string out;
  appendQuotedIfNeeded(out, value);
  return out;
}

std::string Trace::shortToken(std::string_view hex) {
  if (hex.size() <= 8) {
    return std::string(hex);
  }
  return std::string(hex.substr(0, 8)) + "…";
}

void Trace::hideToken(std::string hex) {
  // Issued tokens are hex, which the page may hand back in either case: one form to look for.
  for (char& c : hex) {
    c = lowerAscii(c);
  }
  // A token no longer than its short form has nothing to hide.
  const bool known = std::any_of(tokens_.begin(), tokens_.end(),
                                 [&](const auto& token) { return token.first == hex; });
  if (hex.size() > 8 && !known) {
    auto shortForm = shortToken(hex);
    tokens_.emplace_back(std::move(hex), std::move(shortForm));
  }
}

void Trace::shortenTokens(TraceEvent& event) const {
  if (tokens_.empty()) {
    return;
  }
  // Tokens are long and most values short: a value shorter than every token holds none.
  std::size_t shortest = tokens_.front().first.size();
  for (const auto& token : tokens_) {
    shortest = std::min(shortest, token.first.size());
  }
  // The text with every token shortened, or nothing when it holds none.
  auto shortened = [this](std::string_view text) -> std::optional<std::string> {
    // Most text has no capital letter: then the tokens, held in lower case, are found as they are.
    const bool mixed =
        std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    std::string lowered;
    if (mixed) {
      lowered = text;
      for (char& c : lowered) {
        c = lowerAscii(c);
      }
    }
    std::optional<std::string> out;
    for (const auto& [token, shortForm] : tokens_) {
      // Lowering keeps every byte where it is, so an occurrence found in the lowered copy is at
      // the same place in the text; both are shortened alike.
      const std::string_view search = mixed ? std::string_view(lowered)
                                      : out ? std::string_view(*out)
                                            : text;
      auto at = search.find(token);
      if (at == std::string_view::npos) {
        continue;
      }
      if (!out) {
        out = std::string(text);
      }
      for (; at != std::string::npos;
           at = (mixed ? std::string_view(lowered) : std::string_view(*out))
                    .find(token, at + shortForm.size())) {
        out->replace(at, token.size(), shortForm);
        if (mixed) {
          lowered.replace(at, token.size(), shortForm);
        }
      }
    }
    return out;
  };
  if (event.event.size() >= shortest) {
    if (auto text = shortened(event.event)) {
      event.event = TraceText(std::move(*text));
    }
  }
  for (auto& field : event.fields) {
    // A number or an identifier is written only if it could be long enough to hold a token.
    if (field.value.sizeAtMost() >= shortest) {
      if (auto text = shortened(field.value.text())) {
        field.value.ownText() = std::move(*text);
      }
    }
  }
}

namespace {

// Stands for a value the page wrote in the line an expectation reads without naming the event: a
// control character, which no timeline line holds (they are escaped), so nothing around it joins
// up with text the page supplied.
constexpr char kPageValue = '\x1f';

// The timeline line of `event` written to the end of `line`; with `ownOnly`, each value the page
// wrote is `kPageValue`.
void appendLineText(std::string& line, const TraceEvent& event, bool ownOnly) {
  // Written piece by piece, no format string to read.
  std::size_t size = 24 + event.area.size() + event.event.size();
  for (const auto& field : event.fields) {
    size += 5 + field.key.size() + field.value.size();  // a typed value is written here
  }
  // Grown as a string grows, so that many lines written to one string stay linear.
  if (line.capacity() < line.size() + size) {
    line.reserve(std::max(line.size() + size, line.capacity() * 2));
  }
  text::appendTime(line, event.at);
  line += "  ";
  if (isAscii(event.area)) {
    line += event.area.view();
    if (event.area.size() < 6) {
      line.append(6 - event.area.size(), ' ');
    }
  } else {
    // Padded by its width on screen, as the formatting library measures it.
    fmt::format_to(std::back_inserter(line), "{:<6}", event.area.view());
  }
  line += ' ';
  line += paddedArrow(event.direction);
  line += ' ';
  appendWithoutControls(line, event.event);
  for (const auto& field : event.fields) {
    line += "  ";
    line += field.key.view();
    line += '=';
    if (ownOnly && field.fromPage) {
      line += kPageValue;
    } else {
      appendQuotedIfNeeded(line, field.value);
    }
  }
}

std::string lineText(const TraceEvent& event, bool ownOnly) {
  std::string line;
  appendLineText(line, event, ownOnly);
  return line;
}

}  // namespace

std::string Trace::formatLine(const TraceEvent& event) {
  return lineText(event, false);
}

void Trace::appendLine(std::string& out, const TraceEvent& event) {
  if (event.lines.made_) {
    out += event.lines.line_;
  } else {
    appendLineText(out, event, false);
  }
  out += '\n';
}

std::string Trace::formatOwnLine(const TraceEvent& event) {
  const bool fromPage = std::any_of(event.fields.begin(), event.fields.end(),
                                    [](const TraceField& field) { return field.fromPage; });
  return fromPage ? lineText(event, true) : std::string();
}

std::string Trace::formatJson(const TraceEvent& event) {
  boost::json::object fields;
  for (const auto& field : event.fields) {
    fields[field.key.view()] = field.value.text();
  }
  boost::json::object object{
      {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(event.at).count()},
      {"area", event.area.view()},
      {"direction", directionName(event.direction)},
      {"event", event.event.view()},
      {"fields", std::move(fields)},
  };
  return boost::json::serialize(object);
}

std::string Trace::text() const {
  std::string out;
  for (const auto& event : events_) {
    appendLine(out, event);
  }
  return out;
}

}  // namespace velto::sim
