// --artifacts DIR: what a failed scenario (or interactive session) leaves for a person to look at,
// named by its name in the run (NAME.scenario → NAME.png, NAME.dom.html, NAME.console.txt,
// NAME.trace; a second x.scenario of the run x-2), so that a report can link them.
#pragma once

#include <string>
#include <vector>

namespace velto::sim {
class Device;
}

namespace velto::sim::cli {

// The files' names for the run's `name` (runNames in sim/cli/Report.h), in `folder`: picture,
// DOM, console, timeline.
struct ArtifactFiles {
  std::string picture;
  std::string dom;
  std::string console;
  std::string timeline;
};
ArtifactFiles artifactFiles(const std::string& folder, const std::string& name);

// The console's lines of a text timeline: the page's and its subframes' console lines and
// uncaught errors, as the timeline writes them.
std::string consoleLines(const std::string& timeline);

// Writes the failed run's files, named `name`, from its phone, each whole or not at all, and says
// on standard error in one line what was written and what the engine cannot give ("velto-vavo:
// WHAT failed; in FOLDER: …", `what` the scenario's path or the session). False when a file cannot
// be written.
bool writeArtifacts(const std::string& folder, const std::string& what, const std::string& name,
                    Device& device, const std::string& timeline);

}  // namespace velto::sim::cli
