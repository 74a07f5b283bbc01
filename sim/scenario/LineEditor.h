// Line editing and history at a terminal (libedit), one character at a time, so that the prompt's
// loop keeps the phone's time moving and prints trace lines while a line is being typed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::sim::scenario {

// Made by the line editor's module (libvelto-line-editor.so, which links libedit and is loaded
// only for --interactive at a terminal, sim/scenario/LineEditorEntry.h); tests link it directly.
class LineEditor {
 public:
  // `onLine` gets each line when Enter is pressed, or nothing at the end of input (Ctrl-D at an
  // empty line). Reads standard input; one editor at a time.
  static std::unique_ptr<LineEditor> make(const std::string& prompt,
                                          std::function<void(std::optional<std::string>)> onLine);
  virtual ~LineEditor() = default;

  // Reads what the terminal has (call when standard input is readable).
  virtual void readCharacter() = 0;
  // Whether something is typed on the current line.
  virtual bool hasText() const = 0;
  // Drops what was typed and starts a fresh line under it (Ctrl-C).
  virtual void cancelLine() = 0;
  // Clears the prompt's line, so that another line can be printed in its place.
  virtual void hidePrompt() = 0;
  // Draws the prompt and what was typed again, below what was printed.
  virtual void showPrompt() = 0;
};

}  // namespace velto::sim::scenario
