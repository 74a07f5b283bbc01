// Reading the files the command line names.
#pragma once

#include <optional>
#include <string>

namespace velto::sim::cli {

// The whole file, or nothing when it cannot be read (a folder cannot); `error` then says so, as
// "cannot read PATH" with the reason when one is known.
std::optional<std::string> readFile(const std::string& path, std::string* error = nullptr);

}  // namespace velto::sim::cli
