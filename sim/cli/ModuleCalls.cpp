// Linked into the binary instead of the simulated engine and the line editor: the functions the
// rest of the simulator calls of them, each handed to their module (sim/jsc/JscEntry.h,
// sim/scenario/LineEditorEntry.h), loaded the first time one is called. Hidden, so that a module's
// own calls to these names stay in the module. A module that cannot be loaded ends the process
// with one line and exit status 2: nothing has played yet, as the first call comes before a phone
// boots or a line is read.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "sim/cli/EngineModule.h"
#include "sim/jsc/Engine.h"
#include "sim/jsc/JscEntry.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/LineEditorEntry.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

namespace {

const jsc::JscEngineFunctions& engineModule() {
  static const jsc::JscEngineFunctions* const functions = [] {
    std::string why;
    const auto* loaded = cli::loadJscEngine(&why);
    if (loaded == nullptr) {
      std::cerr << "velto-vavo: cannot load the simulated engine (" << why << ")\n";
      std::exit(2);
    }
    return loaded;
  }();
  return *functions;
}

const scenario::LineEditorFunctions& lineEditorModule() {
  static const scenario::LineEditorFunctions* const functions = [] {
    std::string why;
    const auto* loaded = cli::loadLineEditor(&why);
    if (loaded == nullptr) {
      std::cerr << "velto-vavo: --interactive: cannot load the line editor (" << why << ")\n";
      std::exit(2);
    }
    return loaded;
  }();
  return *functions;
}

}  // namespace

__attribute__((visibility("hidden"))) std::unique_ptr<WebEngine> jsc::makeEngine(Kernel& kernel) {
  return engineModule().makeEngine(kernel);
}

__attribute__((visibility("hidden"))) std::shared_ptr<void> keepPageMachines() {
  return engineModule().keepPageMachines();
}

__attribute__((visibility("hidden"))) std::unique_ptr<scenario::LineEditor>
scenario::LineEditor::make(const std::string& prompt,
                           std::function<void(std::optional<std::string>)> onLine) {
  return lineEditorModule().make(prompt, std::move(onLine));
}

}  // namespace velto::sim
