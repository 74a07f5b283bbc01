// --watch: the files a run depends on (its scenarios, its --page scripts, its --serve folders),
// looked at every so often; a change plays the run again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::sim::cli {

// Files and whole folders, each remembered by its size and modification time: polling rather than
// change notifications, which cover neither a file replaced by an editor's rename nor every file
// system, and a poll of a page's folder is cheap.
class FileWatch {
 public:
  // A folder is watched with everything under it, up to kMostFiles files.
  static constexpr std::size_t kMostFiles = 10'000;

  explicit FileWatch(std::vector<std::string> paths);

  // The first path found added, removed or rewritten since the watch began or this last said so;
  // absent when none. What it saw becomes the new state.
  std::optional<std::string> changed();

 private:
  struct Stamp {
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  using Snapshot = std::map<std::string, Stamp>;
  Snapshot look() const;

  std::vector<std::string> paths_;
  Snapshot last_;
};

}  // namespace velto::sim::cli
