// Line editing and history at a terminal (libedit), one character at a time, so that the prompt's
// loop keeps the phone's time moving and prints trace lines while a line is being typed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::sim::scenario {

class LineEditor {
 public:
  // `onLine` gets each line when Enter is pressed, or nothing at the end of input (Ctrl-D at an
  // empty line). Reads standard input; one editor at a time.
  LineEditor(const std::string& prompt, std::function<void(std::optional<std::string>)> onLine);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads what the terminal has (call when standard input is readable).
  void readCharacter();
  // Whether something is typed on the current line.
  bool hasText() const;
  // Drops what was typed and starts a fresh line under it (Ctrl-C).
  void cancelLine();
  // Clears the prompt's line, so that another line can be printed in its place.
  void hidePrompt();
  // Draws the prompt and what was typed again, below what was printed.
  void showPrompt();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velto::sim::scenario
