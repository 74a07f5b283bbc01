// The real engine's entry point: what its module (libvelto-webkit-engine.so) exports and the
// command line's loader (sim/cli/EngineModule) looks up. The module links nothing of the
// simulator: its calls to the phone (the kernel, the web front, the trace) resolve to the binary's
// own code, which the binary exports, so the phone's state exists once. That only holds when both
// were built from the same headers, which the ABI key says: the loader refuses any other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"
#include "sim/kernel/AppPack.h"

namespace velto::sim {
class CallScreen;
class Interface;
class Kernel;
class WebEngine;
}  // namespace velto::sim

namespace velto::sim::webkit {

struct WebKitSettings {
  // --serve: an https origin and a folder or an http://127.0.0.1:PORT server.
  std::vector<std::pair<std::string, std::string>> serves;
  // The phone's clock is set to the real time as the engine starts (the page's clock is real).
  bool realClock = false;
  // The phone's time follows the wall clock (--realtime, --interactive, a push endpoint) instead
  // of driving the page's clock.
  bool wallClock = false;
  // --network: a line for each request the proxy answered.
  bool network = false;
  // --show: the phone is drawn in a real window (the page, the call screen, alerts, notices).
  bool show = false;
  // --inspect: the web inspector is on, and each run stays open until the window is closed.
  bool inspect = false;
  // What the window draws over the page, of the phone the engine is made for (set per phone).
  CallScreen* callScreen = nullptr;
  Interface* interface = nullptr;
};

// What the module hands over. Only `abi` may be read before it has been checked.
struct EngineFunctions {
  // The key of the build that made the module: its version, compiler, build type, sanitizers and
  // a digest of the simulator's headers. It stays the first member, so any module can be asked.
  const char* abi;
  // Why the real engine cannot run here (no display, no extension, a --serve that does not hold),
  // one line; absent when it can.
  std::optional<std::string> (*check)(const WebKitSettings& settings);
  // The real engine for a phone.
  std::unique_ptr<WebEngine> (*make)(Kernel& kernel, const WebKitSettings& settings);
};

}  // namespace velto::sim::webkit

// The module's one entry point, by this name.
#define VELTO_ENGINE_ENTRY "velto_webkit_engine"
extern "C" const velto::sim::webkit::EngineFunctions* velto_webkit_engine();
