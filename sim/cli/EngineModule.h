// The real web engine is a module of its own, libvelto-webkit-engine.so, loaded only when
// --engine webkit asks for it: a binary that linked WebKitGTK, GTK and libsoup would load some 180
// libraries on every run, on the simulated engine too.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/webkit/EngineEntry.h"

namespace velto::sim::cli {

// Where the binary looks for the module, in order: beside itself (the build tree), then in
// PREFIX/lib/velto-vavo for PREFIX/bin/velto-vavo (the installed layout).
std::vector<std::filesystem::path> engineModuleFolders();

// The real engine's functions, from the first of those folders that holds the module. It stays
// loaded for the rest of the process (GTK and WebKit cannot be unloaded). Absent when there is no
// module, or one that cannot be loaded or was made by another build, with `why` saying in one line
// which file and what went wrong.
const webkit::EngineFunctions* loadWebKitEngine(std::string* why);

}  // namespace velto::sim::cli
