// The entry point of the line editor's module: its function and the key of the build that made it.
#include "sim/scenario/LineEditorEntry.h"

#include <utility>

#include "EngineAbi.h"

namespace {

using velto::sim::scenario::LineEditor;
using velto::sim::scenario::LineEditorFunctions;

std::unique_ptr<LineEditor> make(const std::string& prompt,
                                 std::function<void(std::optional<std::string>)> onLine) {
  return LineEditor::make(prompt, std::move(onLine));
}

constexpr LineEditorFunctions kFunctions{VELTO_ENGINE_ABI, &make};

}  // namespace

extern "C" const LineEditorFunctions* velto_line_editor() {
  return &kFunctions;
}
