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

// A module's functions, loaded by `load` on the first call; the process ends, saying `what`
// could not be loaded, when it cannot be.
template <typename Functions>
const Functions& loaded(const Functions* (*load)(std::string*), const char* what) {
  static const Functions* const functions = [&] {
    std::string why;
    const auto* module = load(&why);
    if (module == nullptr) {
      std::cerr << "velto-vavo: " << what << " (" << why << ")\n";
      std::exit(2);
    }
    return module;
  }();
  return *functions;
}

const jsc::JscEngineFunctions& engineModule() {
  return loaded(cli::loadJscEngine, "cannot load the simulated engine");
}

const scenario::LineEditorFunctions& lineEditorModule() {
  return loaded(cli::loadLineEditor, "--interactive: cannot load the line editor");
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
