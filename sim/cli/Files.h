// Reading the files the command line names.
#pragma once

#include <optional>
#include <string>

namespace velto::sim::cli {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

}  // namespace velto::sim::cli
