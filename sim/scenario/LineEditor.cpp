#include "sim/scenario/LineEditor.h"

#include <histedit.h>

#include <cstdio>
#include <utility>

namespace velto::sim::scenario {

namespace {

// The editor and its history. Unbuffered, the editor returns after each key with the line so
// far; switching that off and on again finishes a line and starts the next with a fresh prompt.
struct State {
  std::string prompt;
  std::function<void(std::optional<std::string>)> onLine;
  EditLine* editor = nullptr;
  History* history = nullptr;
  HistEvent event{};
  bool endOfInput = false;

  static State* of(EditLine* editor) {
    void* state = nullptr;
    el_get(editor, EL_CLIENTDATA, &state);
    return static_cast<State*>(state);
  }

  static char* promptOf(EditLine* editor) { return of(editor)->prompt.data(); }

  // Ctrl-D ends the input at an empty line, as at a shell; elsewhere it does nothing.
  static unsigned char endOrNothing(EditLine* editor, int) {
    const LineInfo* line = el_line(editor);
    if (line->buffer != line->lastchar) {
      return CC_ERROR;
    }
    of(editor)->endOfInput = true;
    return CC_NEWLINE;
  }

  void restart() {
    el_set(editor, EL_UNBUFFERED, 0);
    el_set(editor, EL_UNBUFFERED, 1);
  }
};

class EditLineEditor final : public LineEditor {
 public:
  EditLineEditor(const std::string& prompt, std::function<void(std::optional<std::string>)> onLine);
  ~EditLineEditor() override;
  EditLineEditor(const EditLineEditor&) = delete;
  EditLineEditor& operator=(const EditLineEditor&) = delete;

  void readCharacter() override;
  bool hasText() const override;
  void cancelLine() override;
  void hidePrompt() override;
  void showPrompt() override;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace

std::unique_ptr<LineEditor> LineEditor::make(
    const std::string& prompt, std::function<void(std::optional<std::string>)> onLine) {
  return std::make_unique<EditLineEditor>(prompt, std::move(onLine));
}

EditLineEditor::EditLineEditor(const std::string& prompt,
                               std::function<void(std::optional<std::string>)> onLine)
    : state_(std::make_unique<State>()) {
  state_->prompt = prompt;
  state_->onLine = std::move(onLine);
  state_->history = history_init();
  history(state_->history, &state_->event, H_SETSIZE, 500);
  history(state_->history, &state_->event, H_SETUNIQUE, 1);
  state_->editor = el_init("velto-vavo", stdin, stdout, stderr);
  el_set(state_->editor, EL_CLIENTDATA, state_.get());
  el_set(state_->editor, EL_EDITOR, "emacs");
  el_set(state_->editor, EL_SIGNAL, 0);  // the session handles Ctrl-C itself
  el_set(state_->editor, EL_HIST, history, state_->history);
  el_set(state_->editor, EL_PROMPT, &State::promptOf);
  el_set(state_->editor, EL_ADDFN, "velto-end", "end the input at an empty line",
         &State::endOrNothing);
  el_set(state_->editor, EL_BIND, "^D", "velto-end", nullptr);
  el_source(state_->editor, nullptr);  // the user's own ~/.editrc
  el_set(state_->editor, EL_UNBUFFERED, 1);
}

EditLineEditor::~EditLineEditor() {
  el_set(state_->editor, EL_UNBUFFERED, 0);  // the terminal as it was
  el_end(state_->editor);
  history_end(state_->history);
}

void EditLineEditor::readCharacter() {
  int count = 0;
  const char* text = el_gets(state_->editor, &count);
  if (state_->endOfInput) {
    el_set(state_->editor, EL_UNBUFFERED, 0);
    std::fputs("\n", stdout);
    state_->onLine(std::nullopt);
    return;
  }
  if (text == nullptr || count <= 0 || text[count - 1] != '\n') {
    return;  // the line goes on
  }
  std::string line(text, static_cast<std::size_t>(count - 1));
  if (line.find_first_not_of(" \t") != std::string::npos) {
    history(state_->history, &state_->event, H_ENTER, line.c_str());
  }
  el_set(state_->editor, EL_UNBUFFERED, 0);
  state_->onLine(std::move(line));
  el_set(state_->editor, EL_UNBUFFERED, 1);
}

bool EditLineEditor::hasText() const {
  const LineInfo* line = el_line(state_->editor);
  return line->buffer != line->lastchar;
}

void EditLineEditor::cancelLine() {
  el_set(state_->editor, EL_UNBUFFERED, 0);
  std::fputs("^C\n", stdout);
  std::fflush(stdout);
  el_set(state_->editor, EL_UNBUFFERED, 1);
}

void EditLineEditor::hidePrompt() {
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
}

void EditLineEditor::showPrompt() {
  el_set(state_->editor, EL_REFRESH);
}

}  // namespace velto::sim::scenario
