#include "sim/webkit/Display.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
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

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const auto to = std::min(dirs.find(':', from), dirs.size());
    if (::access((dirs.substr(from, to - from) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    from = to + 1;
  }
  return false;
}

// Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
std::optional<std::string> startServer() {
  if (!onPath("Xvfb")) {
    return "no display: DISPLAY is not set and Xvfb is not installed (scripts/install-deps)";
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return "no display: cannot make a pipe for Xvfb";
  }
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                        "1280x1024x24", "-nolisten",  "tcp",      nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned =
      posix_spawnp(&serverPid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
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
