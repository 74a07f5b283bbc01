#include "sim/scenario/Parsing.h"

#include <fmt/format.h>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

namespace velto::sim::scenario {

namespace p = velto::platform;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view Cursor::word() {
  skipBlanks();
  const auto end = line_.find_first_of(kBlanks, at_);
  const auto stop = end == std::string_view::npos ? line_.size() : end;
  auto out = line_.substr(at_, stop - at_);
  at_ = stop;
  return out;
}

std::string_view Cursor::peekWord() const {
  Cursor copy = *this;
  return copy.word();
}

std::string_view Cursor::rest() {
  skipBlanks();
  auto out = trim(line_.substr(at_));
  at_ = line_.size();
  return out;
}

std::size_t Cursor::restOffset() {
  skipBlanks();
  return at_;
}

bool Cursor::atEnd() {
  skipBlanks();
  return at_ >= line_.size();
}

void Cursor::skipBlanks() {
  while (at_ < line_.size() && kBlanks.find(line_[at_]) != std::string_view::npos) {
    ++at_;
  }
}

[[noreturn]] void fail(std::string message) {
  throw LineError{std::move(message)};
}

std::string join(const std::vector<std::string>& words, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += i + 1 == words.size() ? std::string(last) : std::string(", ");
    }
    out += words[i];
  }
  return out;
}

[[noreturn]] void failChoice(std::string_view what, std::string_view word,
                             const std::vector<std::string>& choices, std::string_view prefix) {
  if (auto best = nearest(word, choices)) {
    fail(fmt::format("unknown {} '{}'; did you mean '{}{}'?", what, word, prefix, *best));
  }
  fail(fmt::format("unknown {} '{}'; expected {}", what, word, join(choices)));
}

void expectEnd(Cursor& cursor, std::string_view command) {
  if (!cursor.atEnd()) {
    fail(fmt::format("unexpected '{}' after '{}'", cursor.rest(), command));
  }
}

std::optional<std::string> unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') {
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::parser parser;
  const auto used = parser.write_some(text.data(), text.size(), ec);
  if (ec || used != text.size()) {
    return std::nullopt;
  }
  auto value = parser.release();
  if (!value.is_string()) {
    return std::nullopt;
  }
  return std::string(value.as_string());
}

std::string maybeQuoted(std::string_view text, std::string_view what) {
  if (!text.empty() && text.front() == '"') {
    auto unquoted = unquote(text);
    if (!unquoted) {
      fail(fmt::format("{} starts with a quote but is not one quoted string", what));
    }
    return *unquoted;
  }
  return std::string(text);
}

namespace {

boost::json::parse_options jsonOptions() {
  boost::json::parse_options options;
  // Deeper values are refused here: the serializer that traces them takes time and memory
  // quadratic in their depth.
  options.max_depth = kMaxJsonDepth;
  return options;
}

}  // namespace

JsonSpan readJson(std::string_view probe, std::size_t column, bool whole) {
  boost::system::error_code ec;
  boost::json::parser parser(boost::json::storage_ptr(), jsonOptions());
  const auto used = parser.write_some(probe.data(), probe.size(), ec);
  if (ec == boost::json::error::too_deep) {
    fail(fmt::format("JSON nested deeper than {} levels at column {}", kMaxJsonDepth,
                     column + 1 + used));
  }
  if (ec) {
    fail(fmt::format("malformed JSON payload at column {}: {}", column + 1 + used, ec.message()));
  }
  if (whole && used != probe.size()) {
    fail(fmt::format("unexpected text after the JSON payload at column {}: '{}'", column + 1 + used,
                     probe.substr(used)));
  }
  return JsonSpan{trim(probe.substr(0, used)).size(), parser.release()};
}

Template makeTemplate(std::string text) {
  std::string error;
  auto made = Template::make(std::move(text), &error);
  if (!made) {
    fail(error);
  }
  return *made;
}

p::JSONValue expandedJson(const std::string& text) {
  return boost::json::parse(text, boost::json::storage_ptr(), jsonOptions());
}

Duration durationArgument(Cursor& cursor, std::string_view command) {
  const auto word = cursor.word();
  if (word.empty()) {
    fail(fmt::format("'{}' needs a duration, such as 500ms, 2s or 1.5s", command));
  }
  bool tooLong = false;
  auto duration = parseDuration(word, &tooLong);
  if (tooLong) {
    fail(fmt::format("duration '{}' is too long: at most {}h (100 days)", word,
                     std::chrono::duration_cast<std::chrono::hours>(kLongestDuration).count()));
  }
  if (!duration) {
    fail(fmt::format("bad duration '{}': write a number and a unit, such as 500ms, 2s, 1.5s or 1m",
                     word));
  }
  expectEnd(cursor, fmt::format("{} {}", command, word));
  return *duration;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  Cursor cursor(text);
  for (auto w = cursor.word(); !w.empty(); w = cursor.word()) {
    out.push_back(w);
  }
  return out;
}

}  // namespace velto::sim::scenario
