#include "sim/cli/Files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velto::sim::cli {

std::optional<std::string> readFile(const std::string& path, std::string* error) {
  auto refuse = [&](std::string_view why) -> std::optional<std::string> {
    if (error != nullptr) {
      *error = "cannot read " + path + (why.empty() ? "" : ": " + std::string(why));
    }
    return std::nullopt;
  };
  // A folder opens as a file here and reads as empty: it would pass as a file with nothing in it.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return refuse("it is a folder");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return refuse("");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return refuse("");
  }
  return text.str();
}

}  // namespace velto::sim::cli
