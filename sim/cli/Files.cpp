#include "sim/cli/Files.h"

#include <fstream>
#include <sstream>

namespace velto::sim::cli {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return text.str();
}

}  // namespace velto::sim::cli
