#include "sim/scenario/Interactive.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/scenario/LineEditor.h"

namespace velto::sim::scenario {

namespace {

constexpr std::string_view kPrompt = "velto> ";

void printHelp(std::ostream& out) {
  out << "Commands (the same as in scenario files; see docs/scenarios.md):\n";
  const auto help = commandHelp();
  std::size_t width = 0;
  for (const auto& entry : help) {
    width = std::max(width, entry.usage.size());
  }
  for (const auto& entry : help) {
    out << fmt::format("  {:<{}}  {}\n", entry.usage, width, entry.summary);
  }
  out << fmt::format("  {:<{}}  {}\n", "help", width, "shows this list");
  out << fmt::format("  {:<{}}  {}\n", "record FILE", width,
                     "saves the commands typed so far as a scenario file");
  out << fmt::format("  {:<{}}  {}\n", "quit", width, "ends the session (so does end of input)");
  out << "Virtual time follows the wall clock between commands; `wait` skips ahead at once.\n";
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

RunOptions withoutLiveOutput(RunOptions options) {
  options.live = nullptr;
  return options;
}

// The prompt's input as the pump of the phone's wall-clock wait at the prompt, when no engine gives
// one: the wait sleeps in poll on it, so that what is typed is handled at once.
class InputPump final : public TimePump {
 public:
  explicit InputPump(int fd) : fd_(fd) {}
  void pumpPending() override {}
  void pumpUntil(std::chrono::steady_clock::time_point until) override {
    // A post to the run loop from another thread does not end the poll: it is left often enough
    // for such work to run soon.
    constexpr std::chrono::milliseconds kLongest{50};
    const auto wait = std::clamp(
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
        std::chrono::milliseconds::zero(), kLongest);
    pollfd pending{fd_, POLLIN, 0};
    ::poll(&pending, 1, static_cast<int>(wait.count()));
  }

 private:
  int fd_;
};

// Lends `pump` to the wall-clock time while it lives, unless an engine's pump is there.
class LentPump {
 public:
  LentPump(WallClockTime& time, TimePump& pump) : time_(time), lent_(time.pump() == nullptr) {
    if (lent_) {
      time_.setPump(&pump);
    }
  }
  ~LentPump() {
    if (lent_) {
      time_.setPump(nullptr);
    }
  }
  LentPump(const LentPump&) = delete;
  LentPump& operator=(const LentPump&) = delete;

 private:
  WallClockTime& time_;
  bool lent_;
};

// Ctrl-C, seen by the prompt's loop: the handler only notes it.
volatile std::sig_atomic_t interrupted = 0;

void noteInterrupt(int) {
  interrupted = 1;
}

// Catches SIGINT while the session lasts, then puts back what was there.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting poll returns at once
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptCatcher() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction previous_ {};
};

// The commands typed that parsed, as a scenario file; the virtual time that passed at the prompt
// between two of them becomes a `wait`, so that the file replays what happened.
class Recording {
 public:
  void add(const std::string& line, Duration now) {
    const auto gap = std::chrono::floor<std::chrono::milliseconds>(now - last_);
    if (!lines_.empty() && gap.count() > 0) {
      lines_.push_back(fmt::format("wait {}ms", gap.count()));
    }
    lines_.push_back(line);
  }
  void commandDone(Duration now) { last_ = now; }

  // The error, or nothing when FILE was written.
  std::optional<std::string> save(const std::string& file, std::uint64_t seed) const {
    std::ofstream out(file);
    out << fmt::format("# Recorded at the interactive prompt (seed {}).\n", seed);
    for (const auto& line : lines_) {
      out << line << '\n';
    }
    out.close();
    if (!out) {
      return fmt::format("cannot write {}", file);
    }
    return std::nullopt;
  }
  std::size_t size() const { return lines_.size(); }

 private:
  std::vector<std::string> lines_;
  Duration last_{};
};

// One session at the prompt: the phone, the terminal's state, and what went wrong so far.
class Prompt {
 public:
  Prompt(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err)
      : options_(options),
        inputFd_(inputFd),
        out_(out),
        err_(err),
        // Line editing is for a person at a terminal; piped input gets the bare trace.
        terminal_(inputFd == STDIN_FILENO && ::isatty(inputFd) != 0 &&
                  ::isatty(STDOUT_FILENO) != 0),
        session_(withoutLiveOutput(options), "interactive") {}

  int run() {
    const InterruptCatcher catcher;
    start();
    if (terminal_) {
      editor_ = LineEditor::make(std::string(kPrompt), [this](std::optional<std::string> line) {
        promptShown_ = false;  // Enter moved the cursor to a fresh line
        if (!line || !handle(*line)) {
          quit_ = true;
        }
        promptShown_ = !quit_;  // the editor draws its prompt again
      });
      promptShown_ = true;
    }
    readUntilTheEnd();
    editor_.reset();
    return finish();
  }

 private:
  void start() {
    const Format format = options_.format;
    if (format != Format::mermaid) {
      out_ << seedLine(format, options_.seed, "interactive", options_.start) << '\n';
      // What the phone traced as it booted (the pages served) comes before what is typed.
      for (const auto& event : session_.device().trace().events()) {
        out_ << formatEvent(format, event) << '\n';
      }
      // At once: a client may be waiting to read where the push endpoint listens.
      out_ << std::flush;
      session_.device().trace().setListener([this, format](const TraceEvent& event) {
        hidePrompt();
        out_ << formatEvent(format, event) << '\n' << std::flush;
        printed_ = true;
      });
    }
    if (terminal_) {
      out_ << "Velto Vavo on a simulated phone. Type a command, `help` for the list, `quit` to "
              "end.\n"
           << std::flush;
    }
  }

  // The line goes where the prompt was; the prompt comes back below it.
  void hidePrompt() {
    if (promptShown_ && editor_) {
      out_ << std::flush;
      editor_->hidePrompt();
      promptHidden_ = true;
    }
  }

  void showPrompt() {
    out_ << std::flush;
    if (promptHidden_ && editor_ && promptShown_) {
      editor_->showPrompt();
    }
    promptHidden_ = false;
  }

  // A line that is not a scenario command: help, record FILE. True when it was one.
  bool sessionCommand(const std::string& line) {
    if (line == "help") {
      printHelp(out_);
      return true;
    }
    if (line != "record" && !line.starts_with("record ")) {
      return false;
    }
    const std::string file = trimmed(line.substr(std::string_view("record").size()));
    if (file.empty()) {
      err_ << fmt::format("interactive:{}: record needs a FILE to write\n", lineNumber_);
    } else if (auto error = recording_.save(file, options_.seed)) {
      err_ << fmt::format("interactive:{}: {}\n", lineNumber_, *error);
    } else {
      err_ << fmt::format("recorded {} line{} to {}\n", recording_.size(),
                          recording_.size() == 1 ? "" : "s", file);
    }
    err_ << std::flush;
    return true;
  }

  void play(const Command& command) {
    recording_.add(command.source, session_.device().loop().elapsed());
    // The session has no end of its own: each command has the run's time limit.
    session_.device().limitWallClock(options_.timeout);
    if (auto failure = session_.execute(command)) {
      err_ << *failure << std::flush;
      failed_ = true;
    } else if (command.name().starts_with("expect")) {
      err_ << "✓ expectation met: " << command.source << '\n' << std::flush;
    }
    recording_.commandDone(session_.device().loop().elapsed());
  }

  // False when the session should end.
  bool handle(const std::string& raw) {
    const std::string line = trimmed(raw);
    ++lineNumber_;
    if (line == "quit" || line == "exit") {
      return false;
    }
    if (sessionCommand(line)) {
      return true;
    }
    std::string error;
    auto command = parseLine(line, lineNumber_, &error, options_.app);
    if (!error.empty()) {
      err_ << fmt::format("interactive:{}: {}\n", lineNumber_, error) << std::flush;
    } else if (command) {
      play(*command);
    }
    out_ << std::flush;
    return !outOfTime();
  }

  // Time ran out (its failure line says where): the phone runs nothing more, so the session ends.
  bool outOfTime() {
    if (!session_.device().outOfTime()) {
      return false;
    }
    if (!quit_) {
      err_ << "interactive: time ran out: the session ends\n" << std::flush;
      quit_ = true;
    }
    return true;
  }

  // Handles the complete lines in the buffer, up to a `quit`.
  void handleLines() {
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!handle(line)) {
        quit_ = true;
        return;
      }
    }
  }

  // False at the end of the input, after its last line is handled.
  bool readInput() {
    if (editor_) {
      editor_->readCharacter();
      return !quit_;
    }
    char chunk[4096];
    const auto count = ::read(inputFd_, chunk, sizeof chunk);
    if (count <= 0) {
      if (!buffer_.empty()) {
        handle(buffer_);
      }
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    handleLines();
    return true;
  }

  // Ctrl-C: the first drops the line being typed; at an empty line it ends the session.
  void onInterrupt() {
    interrupted = 0;
    if (editor_ && editor_->hasText()) {
      out_ << std::flush;
      editor_->cancelLine();
      return;
    }
    if (promptShown_) {
      out_ << '\n';
      promptShown_ = false;
    }
    out_ << std::flush;
    err_ << "interrupted: the session ends\n" << std::flush;
    interruptedSession_ = true;
    quit_ = true;
  }

  void readUntilTheEnd() {
    while (!quit_) {
      // Time at the prompt passes on the phone, on the wall clock, until input or an interrupt
      // comes. The watchdog is set again for each look: waiting at the prompt is no hang.
      auto& device = session_.device();
      device.setActivity("the phone's time passing at the prompt");
      device.limitWallClock(options_.timeout);
      int ready = 0;
      {
        const LentPump lent(device.wallClock(), inputPump_);
        device.waitOnWallClock(
            [&] {
              pollfd pending{inputFd_, POLLIN, 0};
              ready = ::poll(&pending, 1, 0);
              if (ready < 0 && errno == EINTR) {
                ready = 0;  // a signal: the interrupt flag says whether it was Ctrl-C
              }
              return ready != 0 || interrupted != 0;
            },
            kPromptLook);
      }
      if (interrupted != 0) {
        onInterrupt();
        continue;
      }
      if (outOfTime()) {
        return;
      }
      if (ready < 0) {
        return;
      }
      if (ready > 0 && !readInput()) {
        return;
      }
      if (printed_) {
        printed_ = false;
        showPrompt();
      }
    }
  }

  int finish() {
    auto& device = session_.device();
    if (promptShown_) {
      out_ << '\n';
    }
    session_.reportPagesNeverLoaded();
    device.trace().setListener(nullptr);
    if (options_.format == Format::mermaid) {
      out_ << formatMermaid(device.trace().events(), options_.seed, options_.start,
                            options_.webViewSetUp);
    }
    out_ << std::flush;
    const auto violations = device.trace().violations();
    if (violations > 0) {
      err_ << fmt::format("interactive: {} platform rule{} broken:\n{}", violations,
                          violations == 1 ? " was" : "s were", session_.violationReport());
    }
    const auto failures = device.trace().failures();
    err_ << session_.failureReport("interactive: the session failed");
    const bool failed = failed_ || violations > 0 || failures > 0;
    if (options_.afterRun) {
      // Judged as a scenario is, while the phone is still there: a failed session leaves what a
      // failed scenario does, also when Ctrl-C ended it.
      err_ << std::flush;
      options_.afterRun(device, judged(failed));
    }
    if (interruptedSession_) {
      return kInterruptedStatus;
    }
    return failed ? 1 : 0;
  }

  // The session as a run's result: its status and its whole text timeline, as a scenario's.
  Result judged(bool failed) {
    const auto& events = session_.device().trace().events();
    Result result;
    result.exitCode = failed ? 1 : 0;
    result.lines = events.size();
    result.timeline = seedLine(Format::text, options_.seed, {}, options_.start) + "\n";
    for (const auto& event : events) {
      result.timeline += event.line();
      result.timeline += '\n';
    }
    return result;
  }

  // How long the prompt waits on one setting of the watchdog.
  static constexpr auto kPromptLook = std::chrono::milliseconds(50);
  // As a shell reports a program ended by SIGINT.
  static constexpr int kInterruptedStatus = 130;

  const RunOptions& options_;
  const int inputFd_;
  std::ostream& out_;
  std::ostream& err_;
  const bool terminal_;
  InputPump inputPump_{inputFd_};
  Session session_;
  std::unique_ptr<LineEditor> editor_;
  Recording recording_;
  bool promptShown_ = false;
  bool promptHidden_ = false;
  bool printed_ = false;
  bool failed_ = false;
  bool quit_ = false;
  bool interruptedSession_ = false;
  int lineNumber_ = 0;
  std::string buffer_;
};

}  // namespace

int runInteractive(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err) {
  Prompt prompt(options, inputFd, out, err);
  return prompt.run();
}

}  // namespace velto::sim::scenario
