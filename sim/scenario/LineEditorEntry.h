// The line editor's entry point: what its module (libvelto-line-editor.so, which links libedit)
// exports and the binary looks up (sim/cli/ModuleCalls.cpp) when --interactive first needs an
// editor at a terminal. Made by the same build as the binary, which the key says.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/scenario/LineEditor.h"

namespace velto::sim::scenario {

// What the module hands over. Only `abi` may be read before it has been checked.
struct LineEditorFunctions {
  // The key of the build that made the module (the real engine's key: same build, same key). It
  // stays the first member, so any module can be asked.
  const char* abi;
  // LineEditor::make.
  std::unique_ptr<LineEditor> (*make)(const std::string& prompt,
                                      std::function<void(std::optional<std::string>)> onLine);
};

}  // namespace velto::sim::scenario

// The module's one entry point, by this name.
#define VELTO_LINE_EDITOR_ENTRY "velto_line_editor"
extern "C" const velto::sim::scenario::LineEditorFunctions* velto_line_editor();
