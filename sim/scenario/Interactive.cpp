#include "sim/scenario/Interactive.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>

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

// One session at the prompt: the phone, the terminal's state, and what went wrong so far.
class Prompt {
 public:
  Prompt(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err)
      : options_(options),
        inputFd_(inputFd),
        out_(out),
        err_(err),
        // Prompts and redrawing are for a person at a terminal; piped input gets the bare trace.
        terminal_(::isatty(inputFd) != 0 && ::isatty(STDOUT_FILENO) != 0),
        session_(withoutLiveOutput(options), "interactive") {}

  int run() {
    start();
    showPrompt();
    readUntilTheEnd();
    return finish();
  }

 private:
  void start() {
    const Format format = options_.format;
    if (format != Format::mermaid) {
      out_ << seedLine(format, options_.seed, "interactive", options_.start) << '\n';
      session_.device().trace().setListener([this, format](const TraceEvent& event) {
        if (promptShown_) {
          // The line goes where the prompt was; the prompt comes back below it.
          out_ << "\r\033[K";
          promptShown_ = false;
        }
        out_ << formatEvent(format, event) << '\n';
        printed_ = true;
      });
    }
    if (terminal_) {
      out_ << "Velto Vavo on a simulated phone. Type a command, `help` for the list, `quit` to "
              "end.\n";
    }
  }

  void showPrompt() {
    if (terminal_ && !promptShown_) {
      out_ << kPrompt << std::flush;
      promptShown_ = true;
    }
  }

  // False when the session should end.
  bool handle(const std::string& raw) {
    const std::string line = trimmed(raw);
    ++lineNumber_;
    if (line == "quit" || line == "exit") {
      return false;
    }
    if (line == "help") {
      printHelp(out_);
      return true;
    }
    std::string error;
    auto command = parseLine(line, lineNumber_, &error, options_.app);
    if (!error.empty()) {
      err_ << fmt::format("interactive:{}: {}\n", lineNumber_, error) << std::flush;
    } else if (command) {
      if (auto failure = session_.execute(*command)) {
        err_ << *failure << std::flush;
        failed_ = true;
      }
    }
    out_ << std::flush;
    return true;
  }

  // Handles the complete lines in the buffer, up to a `quit`.
  void handleLines() {
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      promptShown_ = false;  // Enter moved the cursor to a fresh line
      if (!handle(line)) {
        quit_ = true;
        return;
      }
      showPrompt();
    }
  }

  // False at the end of the input, after its last line is handled.
  bool readInput() {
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

  void readUntilTheEnd() {
    auto last = std::chrono::steady_clock::now();
    while (!quit_) {
      pollfd pending{inputFd_, POLLIN, 0};
      const int ready = ::poll(&pending, 1, 50);
      // The one place the simulator reads a real clock: time at the prompt passes on the phone.
      const auto now = std::chrono::steady_clock::now();
      session_.device().advance(std::chrono::duration_cast<Duration>(now - last));
      last = now;
      if (ready < 0 && errno != EINTR) {
        return;
      }
      if (ready > 0 && !readInput()) {
        return;
      }
      if (printed_) {
        printed_ = false;
        out_ << std::flush;
        showPrompt();
      }
    }
  }

  int finish() {
    auto& device = session_.device();
    if (promptShown_) {
      out_ << '\n';
    }
    device.trace().setListener(nullptr);
    if (options_.format == Format::mermaid) {
      out_ << formatMermaid(device.trace().events(), options_.seed, options_.start);
    }
    out_ << std::flush;
    const auto violations = device.trace().violations();
    if (violations > 0) {
      err_ << fmt::format("interactive: {} platform rule{} broken:\n{}", violations,
                          violations == 1 ? " was" : "s were", session_.violationReport());
    }
    return failed_ || violations > 0 ? 1 : 0;
  }

  const RunOptions& options_;
  const int inputFd_;
  std::ostream& out_;
  std::ostream& err_;
  const bool terminal_;
  Session session_;
  bool promptShown_ = false;
  bool printed_ = false;
  bool failed_ = false;
  bool quit_ = false;
  int lineNumber_ = 0;
  std::string buffer_;
};

}  // namespace

int runInteractive(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err) {
  Prompt prompt(options, inputFd, out, err);
  return prompt.run();
}

}  // namespace velto::sim::scenario
