#include "sim/webkit/Display.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace velto::sim::webkit {

namespace {

pid_t serverPid = -1;

void stopServer() {
  if (serverPid > 0) {
    ::kill(serverPid, SIGTERM);
    ::waitpid(serverPid, nullptr, 0);
    serverPid = -1;
  }
}

// The program's path on PATH; empty when it is not there.
std::string onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const auto to = std::min(dirs.find(':', from), dirs.size());
    auto candidate = dirs.substr(from, to - from) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    from = to + 1;
  }
  return {};
}

// Xvfb in a child that the kernel ends when this process dies, however it dies (a crash, a
// kill, a test runner's timeout): atexit alone would leave it running then. The parent-death
// signal follows the thread that forks, which is the one that prepares the display and lives as
// long as the tool. Only async-signal-safe calls between fork and exec.
pid_t spawnServer(const std::string& program, const char* const argv[], int drop) {
  const pid_t parent = ::getpid();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child != 0) {
    if (devNull >= 0) {
      ::close(devNull);
    }
    return child;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) {
    ::_exit(127);
  }
  ::close(drop);
  if (devNull >= 0) {
    ::dup2(devNull, STDERR_FILENO);
  }
  ::execve(program.c_str(), const_cast<char* const*>(argv), environ);
  ::_exit(127);
}

// Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
std::optional<std::string> startServer() {
  const auto program = onPath("Xvfb");
  if (program.empty()) {
    return "no display: DISPLAY is not set and Xvfb is not installed (scripts/install-deps)";
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return "no display: cannot make a pipe for Xvfb";
  }
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                        "1280x1024x24", "-nolisten",  "tcp",      nullptr};
  serverPid = spawnServer(program, argv, fds[0]);
  ::close(fds[1]);
  if (serverPid < 0) {
    ::close(fds[0]);
    serverPid = -1;
    return "no display: Xvfb did not start";
  }
  std::atexit(stopServer);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    stopServer();
    return "no display: Xvfb started but gave no display number";
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return std::nullopt;
}

std::optional<std::string> prepare() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    if (auto failure = startServer()) {
      return failure;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::string("no display: GTK cannot open ") + std::getenv("DISPLAY");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> prepareDisplay() {
  static const std::optional<std::string> answer = prepare();
  return answer;
}

}  // namespace velto::sim::webkit

// Under the leak checker: GTK, WebKit and their libraries (fontconfig, D-Bus, GLib, JavaScriptCore)
// keep their process-wide caches to the end without freeing them, and their frames carry no frame
// pointers to tell one allocation from another; what they hold is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libgnutls.so\n"
         "leak:libpango\n"
         "leak:libcairo\n"
         "leak:libatk\n"
         "leak:libharfbuzz\n";
}
