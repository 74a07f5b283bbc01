#include "sim/cli/Watch.h"

#include <system_error>
#include <utility>

namespace velto::sim::cli {

namespace fs = std::filesystem;

FileWatch::FileWatch(std::vector<std::string> paths) : paths_(std::move(paths)), last_(look()) {}

FileWatch::Snapshot FileWatch::look() const {
  Snapshot seen;
  auto stamp = [&seen](const fs::path& path) {
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    if (error) {
      return;  // gone between listing and looking: absent, as it is now
    }
    const auto size = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
    seen[path.string()] = Stamp{time, error ? 0 : size};
  };
  for (const auto& path : paths_) {
    std::error_code error;
    stamp(path);
    if (!fs::is_directory(path, error)) {
      continue;
    }
    std::size_t files = 0;
    for (fs::recursive_directory_iterator
             it(path, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end && files < kMostFiles; it.increment(error), ++files) {
      stamp(it->path());
    }
  }
  return seen;
}

std::optional<std::string> FileWatch::changed() {
  auto now = look();
  std::optional<std::string> what;
  for (const auto& [path, stamp] : now) {
    const auto before = last_.find(path);
    if (before == last_.end() || !(before->second == stamp)) {
      what = path;
      break;
    }
  }
  if (!what) {
    for (const auto& [path, stamp] : last_) {
      if (!now.contains(path)) {
        what = path;
        break;
      }
    }
  }
  last_ = std::move(now);
  return what;
}

}  // namespace velto::sim::cli
