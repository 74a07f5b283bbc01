// A source map (the JSON a bundler writes beside its output, named by the output's
// `//# sourceMappingURL=` comment): where a place in the bundled file came from, so that a page's
// error names the file, line and column the developer wrote rather than `bundle.js:1`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::sim {

// A place in a file: line and column count from 1, as error reports give them.
struct SourcePlace {
  std::string file;
  int line = 0;
  int column = 0;
  bool operator==(const SourcePlace&) const = default;
};

class SourceMap {
 public:
  // Larger maps are refused rather than read.
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // The map in `json` (version 3), or why it cannot be read.
  static std::optional<SourceMap> parse(std::string_view json, std::string* error = nullptr);

  // Where the generated place (`line`, `column` from 1) came from: the last mapping on that line
  // at or before the column; none when the line has no mapping there, or that one names no file.
  std::optional<SourcePlace> original(int line, int column) const;

 private:
  struct Segment {
    int column = 0;  // generated, from 0
    int source = -1;
    int line = 0;  // original, from 0
    int originalColumn = 0;
  };
  std::vector<std::string> sources_;
  std::vector<std::vector<Segment>> lines_;  // by generated line, from 0
};

// The map `script` (read from `file`) names, read from beside that file: none when it names
// none, names one by a scheme (`data:`, `https:`) or outside `folder` (the file's own folder
// when none is given, a served folder's root for its files), or the map cannot be read as one.
std::shared_ptr<const SourceMap> readSourceMapBeside(const std::string& file,
                                                     std::string_view script,
                                                     const std::string& folder = {});

// The address in a script's last `//# sourceMappingURL=` comment (`//@` too); none without one.
std::optional<std::string> sourceMappingURL(std::string_view script);

}  // namespace velto::sim
