// What the simulator may be given of one app beyond its profile, so that it knows no app of its
// own: the web pages it serves for the app's hosts, the scenario it plays when given none, and the
// checker that reads the app's page bridge into `contract` lines. An app's pack registers itself
// for its bundle identifier when it is linked; the command line finds the pack of the profile it
// is handed (`findPack`). Not to be confused with the installed package (`AppPackage` in
// Processes.h), which is what the phone launches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui.h"

namespace velto::sim {

class Kernel;

// A page the pack serves, as data.
struct PackPage {
  std::string url;     // where it is served
  std::string source;  // its script
  std::string name;    // the script's file name, for exception reports
};

// A reading of the app's page bridge on one phone: it follows the kernel's events and the
// timeline, and writes a `contract` line for each message or push the bridge says the app drops.
class ContractChecker {
 public:
  virtual ~ContractChecker() = default;
  // Off, it writes nothing (`--no-contract`).
  virtual void setEnabled(bool enabled) = 0;
  // Reads the trace lines added since the last time. A run that forgets old lines calls it
  // first, so that nothing is forgotten unread.
  virtual void follow() = 0;
};

struct AppPack {
  std::string bundleIdentifier;  // the app it belongs to
  // Its pages for an app with these hosts (absent: none).
  std::function<std::vector<PackPage>(const platform::AppProfile&)> pages;
  // The scenario played when the command line is given none (empty: none).
  std::string_view demoScenario;
  // Its bridge's checker on a phone for an app with this profile (absent: none).
  std::function<std::unique_ptr<ContractChecker>(Kernel&, const platform::AppProfile&)> makeChecker;
};

// Registers `pack` (which lives as long as the process) for its bundle identifier; a later pack
// for the same identifier takes its place. Meant for a static `PackRegistration`.
void registerPack(const AppPack& pack);
// The pack registered for `bundleIdentifier`, if any.
const AppPack* findPack(std::string_view bundleIdentifier);

// Registers a pack as the program starts, from the pack's own library.
class PackRegistration {
 public:
  explicit PackRegistration(const AppPack& pack) { registerPack(pack); }
};

// `text` (a timeline) without its contract lines, for comparing with a run that wrote none.
std::string withoutContractLines(std::string_view text);

}  // namespace velto::sim
