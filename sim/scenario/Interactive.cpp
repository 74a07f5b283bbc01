#include "sim/scenario/Interactive.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>

namespace velto::sim::scenario {

namespace {

constexpr std::string_view kPrompt = "velto> ";

void printHelp(std::ostream& out) {
  out << "Commands (the same as in scenario files; see docs/scenarios.md):\n";
  std::size_t width = 0;
  for (const auto& entry : commandHelp()) {
    width = std::max(width, entry.usage.size());
  }
  for (const auto& entry : commandHelp()) {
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

}  // namespace

int runInteractive(const RunOptions& options, int inputFd, std::ostream& out, std::ostream& err) {
  // Prompts and redrawing are for a person at a terminal; piped input gets the bare trace.
  const bool terminal = ::isatty(inputFd) != 0 && ::isatty(STDOUT_FILENO) != 0;
  RunOptions sessionOptions = options;
  sessionOptions.live = nullptr;
  Session session(sessionOptions, "interactive");
  auto& device = session.device();

  bool promptShown = false;
  bool printed = false;
  auto showPrompt = [&] {
    if (terminal && !promptShown) {
      out << kPrompt << std::flush;
      promptShown = true;
    }
  };
  const Format format = options.format;
  if (format != Format::mermaid) {
    out << seedLine(format, options.seed, "interactive", options.start) << '\n';
    device.trace().setListener([&](const TraceEvent& event) {
      if (promptShown) {
        // The line goes where the prompt was; the prompt comes back below it.
        out << "\r\033[K";
        promptShown = false;
      }
      out << formatEvent(format, event) << '\n';
      printed = true;
    });
  }
  if (terminal) {
    out << "Velto Vavo on a simulated phone. Type a command, `help` for the list, `quit` to end.\n";
  }

  bool failed = false;
  int lineNumber = 0;
  // False when the session should end.
  auto handle = [&](const std::string& raw) {
    const std::string line = trimmed(raw);
    ++lineNumber;
    if (line == "quit" || line == "exit") {
      return false;
    }
    if (line == "help") {
      printHelp(out);
      return true;
    }
    std::string error;
    auto command = parseLine(line, lineNumber, &error);
    if (!error.empty()) {
      err << fmt::format("interactive:{}: {}\n", lineNumber, error) << std::flush;
    } else if (command) {
      if (auto failure = session.execute(*command)) {
        err << *failure << std::flush;
        failed = true;
      }
    }
    out << std::flush;
    return true;
  };

  showPrompt();
  auto last = std::chrono::steady_clock::now();
  std::string buffer;
  bool running = true;
  while (running) {
    pollfd pending{inputFd, POLLIN, 0};
    const int ready = ::poll(&pending, 1, 50);
    // The one place the simulator reads a real clock: time at the prompt passes on the phone too.
    const auto now = std::chrono::steady_clock::now();
    device.advance(std::chrono::duration_cast<Duration>(now - last));
    last = now;
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready > 0) {
      char chunk[4096];
      const auto count = ::read(inputFd, chunk, sizeof chunk);
      if (count <= 0) {
        if (!buffer.empty()) {
          handle(buffer);
        }
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(count));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        promptShown = false;  // Enter moved the cursor to a fresh line
        if (!handle(line)) {
          running = false;
          break;
        }
        showPrompt();
      }
    }
    if (printed) {
      printed = false;
      out << std::flush;
      showPrompt();
    }
  }
  if (promptShown) {
    out << '\n';
  }
  device.trace().setListener(nullptr);

  if (format == Format::mermaid) {
    out << formatMermaid(device.trace().events(), options.seed, options.start);
  }
  out << std::flush;
  const auto violations = device.trace().violations();
  if (violations > 0) {
    err << fmt::format("interactive: {} platform rule{} broken:\n{}", violations,
                       violations == 1 ? " was" : "s were", session.violationReport());
  }
  return failed || violations > 0 ? 1 : 0;
}

}  // namespace velto::sim::scenario
