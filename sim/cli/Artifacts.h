// --artifacts DIR: what a failed scenario leaves for a person to look at, named by the scenario's
// file (NAME.scenario → NAME.png, NAME.dom.html, NAME.console.txt, NAME.trace), so that a report
// can link them.
#pragma once

#include <string>
#include <vector>

namespace velto::sim {
class Device;
}

namespace velto::sim::cli {

// The files' names for `scenario`, in `folder`: picture, DOM, console, timeline.
struct ArtifactFiles {
  std::string picture;
  std::string dom;
  std::string console;
  std::string timeline;
};
ArtifactFiles artifactFiles(const std::string& folder, const std::string& scenario);

// The console's lines of a text timeline: the page's and its subframes' console lines and
// uncaught errors, as the timeline writes them.
std::string consoleLines(const std::string& timeline);

// Writes the failed run's files from its phone, each whole or not at all, and says on standard
// error in one line what was written and what the engine cannot give. False when a file cannot be
// written.
bool writeArtifacts(const std::string& folder, const std::string& scenario, Device& device,
                    const std::string& timeline);

}  // namespace velto::sim::cli
