// The modules loaded on demand: the real web engine (libvelto-webkit-engine.so), loaded only when
// --engine webkit asks for it, since a binary that linked WebKitGTK, GTK and libsoup would load
// some 180 libraries on every run, on the simulated engine too; and the push endpoint
// (libvelto-push-endpoint.so, GnuTLS, nghttp2 and libjwt), loaded only for --push-endpoint; and the
// simulated engine (libvelto-jsc-engine.so, JavaScriptCore with GLib and ICU), loaded when a phone
// first boots; and the line editor (libvelto-line-editor.so, libedit), loaded for --interactive at
// a terminal; so that --version and --help load none of them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/jsc/JscEntry.h"
#include "sim/push/PushEndpointEntry.h"
#include "sim/scenario/LineEditorEntry.h"
#include "sim/webkit/EngineEntry.h"

namespace velto::sim::cli {

// Where the binary looks for a module, in order: beside itself (the build tree), then in
// PREFIX/lib/velto-vavo for PREFIX/bin/velto-vavo (the installed layout).
std::vector<std::filesystem::path> engineModuleFolders();

// The real engine's functions, from the first of those folders that holds the module. It stays
// loaded for the rest of the process (GTK and WebKit cannot be unloaded). Absent when there is no
// module, or one that cannot be loaded or was made by another build, with `why` saying in one line
// which file and what went wrong.
const webkit::EngineFunctions* loadWebKitEngine(std::string* why);

// The push endpoint's functions, found as the real engine's are; or those linked into this
// process (`linkPushEndpoint`, for tests that run the command line in process), when there are.
const PushEndpointFunctions* loadPushEndpoint(std::string* why);
void linkPushEndpoint(const PushEndpointFunctions* functions);

// The simulated engine's functions, found as the real engine's are (the binary's own calls of
// the engine go there, sim/cli/ModuleCalls.cpp).
const jsc::JscEngineFunctions* loadJscEngine(std::string* why);
// The line editor's, likewise (for --interactive at a terminal).
const scenario::LineEditorFunctions* loadLineEditor(std::string* why);

}  // namespace velto::sim::cli
