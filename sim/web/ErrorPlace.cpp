#include "sim/web/ErrorPlace.h"

#include <charconv>
#include <cstddef>

#include <fmt/format.h>

namespace velto::sim {

namespace {

// JavaScriptCore keeps no more frames than this itself; a page's own `stack` text may hold any.
constexpr std::size_t kMaxFrames = 100;

// The number that ends `text` after its last ':', taken off it; -1 when it does not end so.
int takeTrailingNumber(std::string_view& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return -1;
  }
  const auto digits = text.substr(colon + 1);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0) {
    return -1;
  }
  text = text.substr(0, colon);
  return value;
}

}  // namespace

bool isOwnSource(std::string_view file) {
  return file.starts_with("velto:");
}

std::string placeText(std::string_view file, int line, int column, const PlaceMap& map) {
  if (file.empty() || isOwnSource(file)) {
    return {};
  }
  if (column <= 0) {
    return fmt::format("{}:{}", file, line);
  }
  if (map) {
    if (const auto mapped = map(file, line, column)) {
      return fmt::format("{}:{}:{}", mapped->file, mapped->line, mapped->column);
    }
  }
  return fmt::format("{}:{}:{}", file, line, column);
}

std::string withPlace(std::string text, std::string_view file, int line, int column,
                      const PlaceMap& map) {
  const auto place = placeText(file, line, column, map);
  return place.empty() ? text : fmt::format("{} ({})", text, place);
}

std::string readableStack(std::string_view stack, const PlaceMap& map) {
  std::string out;
  std::size_t frames = 0;
  std::size_t left = 0;
  while (!stack.empty()) {
    const auto end = stack.find('\n');
    auto frame = stack.substr(0, end);
    stack = end == std::string_view::npos ? std::string_view() : stack.substr(end + 1);
    if (!frame.empty() && frame.back() == '\r') {
      frame.remove_suffix(1);
    }
    if (frame.empty()) {
      continue;
    }
    std::string line(frame);
    if (const auto at = frame.find('@'); at != std::string_view::npos) {
      const auto name = frame.substr(0, at);
      auto file = frame.substr(at + 1);
      int column = takeTrailingNumber(file);
      int number = column >= 0 ? takeTrailingNumber(file) : -1;
      if (column >= 0 && number < 0) {
        // One number only: it is the line.
        number = column;
        column = 0;
        file = frame.substr(at + 1, frame.rfind(':') - at - 1);
      }
      if (file.empty() || isOwnSource(file)) {
        continue;  // our own code, or code that names no place (the app's scripts)
      }
      if (number >= 0) {
        line = fmt::format("{}@{}", name, placeText(file, number, column, map));
      }
    }
    if (frames == kMaxFrames) {
      ++left;
      continue;
    }
    if (frames > 0) {
      out += '\n';
    }
    out += line;
    ++frames;
  }
  if (frames < 2) {
    return {};
  }
  if (left > 0) {
    out += fmt::format("\n({} more frames)", left);
  }
  return out;
}

}  // namespace velto::sim
