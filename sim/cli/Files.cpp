#include "sim/cli/Files.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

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
    // Why the system refused it: no such file, permission denied, …
    auto why = std::generic_category().message(errno);
    if (!why.empty()) {
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return refuse(why);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return refuse("it could not be read to its end");
  }
  return text.str();
}

}  // namespace velto::sim::cli
