#include "sim/web/SourceMap.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <boost/json/parse.hpp>

namespace velto::sim {

namespace {

namespace json = boost::json;

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// One segment's fields: base64 VLQ numbers, five bits each, the sixth the continuation, the
// lowest bit of the whole the sign. False for text that is not one.
bool decodeSegment(std::string_view text, std::vector<long long>& fields) {
  fields.clear();
  long long value = 0;
  int shift = 0;
  for (char c : text) {
    const int digit = base64Digit(c);
    if (digit < 0 || shift > 30) {
      return false;
    }
    value += static_cast<long long>(digit & 31) << shift;
    if ((digit & 32) != 0) {
      shift += 5;
      continue;
    }
    fields.push_back((value & 1) != 0 ? -(value >> 1) : value >> 1);
    value = 0;
    shift = 0;
  }
  return shift == 0;
}

bool fits(long long value) {
  return value >= 0 && value <= std::numeric_limits<int>::max();
}

}  // namespace

std::optional<SourceMap> SourceMap::parse(std::string_view text, std::string* error) {
  const auto fail = [&](const char* why) -> std::optional<SourceMap> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  if (text.size() > kMaxBytes) {
    return fail("the source map is larger than 16 MiB");
  }
  boost::system::error_code ec;
  const auto value = json::parse(text, ec);
  if (ec || !value.is_object()) {
    return fail("the source map is not a JSON object");
  }
  const auto& object = value.get_object();
  const auto* version = object.if_contains("version");
  if (version == nullptr || !version->is_number() || version->to_number<double>() != 3) {
    return fail("the source map is not of version 3");
  }
  const auto* sources = object.if_contains("sources");
  const auto* mappings = object.if_contains("mappings");
  if (sources == nullptr || !sources->is_array() || mappings == nullptr || !mappings->is_string()) {
    return fail("the source map has no sources or mappings");
  }
  std::string root;
  if (const auto* given = object.if_contains("sourceRoot");
      given != nullptr && given->is_string()) {
    root = std::string(given->get_string());
    if (!root.empty() && root.back() != '/') {
      root += '/';
    }
  }
  SourceMap map;
  for (const auto& source : sources->get_array()) {
    map.sources_.push_back(source.is_string() ? root + std::string(source.get_string()) : "");
  }
  // Every field but the generated column runs on from segment to segment across lines.
  long long source = 0;
  long long line = 0;
  long long column = 0;
  std::vector<long long> fields;
  map.lines_.emplace_back();
  const std::string_view all = mappings->get_string();
  std::size_t at = 0;
  long long generated = 0;
  while (at <= all.size()) {
    const auto end = std::min(all.find_first_of(",;", at), all.size());
    const auto segment = all.substr(at, end - at);
    if (!segment.empty()) {
      if (!decodeSegment(segment, fields) ||
          (fields.size() != 1 && fields.size() != 4 && fields.size() != 5)) {
        return fail("the source map's mappings do not decode");
      }
      generated += fields[0];
      Segment entry;
      if (!fits(generated)) {
        return fail("the source map's mappings do not decode");
      }
      entry.column = static_cast<int>(generated);
      if (fields.size() >= 4) {
        source += fields[1];
        line += fields[2];
        column += fields[3];
        if (!fits(source) || !fits(line) || !fits(column) ||
            static_cast<std::size_t>(source) >= map.sources_.size()) {
          return fail("the source map's mappings do not decode");
        }
        entry.source = static_cast<int>(source);
        entry.line = static_cast<int>(line);
        entry.originalColumn = static_cast<int>(column);
      }
      map.lines_.back().push_back(entry);
    }
    if (end < all.size() && all[end] == ';') {
      map.lines_.emplace_back();
      generated = 0;
    }
    at = end + 1;
  }
  for (auto& segments : map.lines_) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.column < b.column; });
  }
  return map;
}

std::optional<SourcePlace> SourceMap::original(int line, int column) const {
  if (line < 1 || static_cast<std::size_t>(line) > lines_.size()) {
    return std::nullopt;
  }
  const auto& segments = lines_[static_cast<std::size_t>(line - 1)];
  const int wanted = std::max(column, 1) - 1;
  auto after = std::upper_bound(segments.begin(), segments.end(), wanted,
                                [](int c, const Segment& s) { return c < s.column; });
  if (after == segments.begin()) {
    return std::nullopt;
  }
  const auto& found = *std::prev(after);
  if (found.source < 0 || sources_[static_cast<std::size_t>(found.source)].empty()) {
    return std::nullopt;
  }
  return SourcePlace{sources_[static_cast<std::size_t>(found.source)], found.line + 1,
                     found.originalColumn + 1};
}

std::shared_ptr<const SourceMap> readSourceMapBeside(const std::string& file,
                                                     std::string_view script,
                                                     const std::string& folder) {
  const auto url = sourceMappingURL(script);
  if (!url || url->find(':') != std::string::npos || url->starts_with('/')) {
    return nullptr;
  }
  namespace fs = std::filesystem;
  const auto beside = fs::path(file).parent_path();
  std::error_code ec;
  // Links followed, as a served folder follows them: the map is read only from inside.
  const auto root = fs::canonical(
      folder.empty() ? (beside.empty() ? fs::path(".") : beside) : fs::path(folder), ec);
  const auto path = ec ? fs::path() : fs::canonical(beside / *url, ec);
  if (ec) {
    return nullptr;
  }
  const auto [end, rest] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (end != root.end()) {
    return nullptr;
  }
  const auto size = fs::file_size(path, ec);
  if (ec || size > SourceMap::kMaxBytes) {
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    return nullptr;
  }
  auto map = SourceMap::parse(text.str());
  return map ? std::make_shared<const SourceMap>(std::move(*map)) : nullptr;
}

std::optional<std::string> sourceMappingURL(std::string_view script) {
  // The comment's text after the marker is the same length in both spellings.
  constexpr std::string_view kMarkers[] = {"//# sourceMappingURL=", "//@ sourceMappingURL="};
  std::size_t last = std::string_view::npos;
  for (auto marker : kMarkers) {
    const auto at = script.rfind(marker);
    if (at != std::string_view::npos && (last == std::string_view::npos || at > last)) {
      last = at;
    }
  }
  if (last == std::string_view::npos) {
    return std::nullopt;
  }
  const auto rest = script.substr(last + kMarkers[0].size());
  const auto end = std::min(rest.size(), rest.find_first_of(" \t\r\n"));
  if (end == 0) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, end));
}

}  // namespace velto::sim
