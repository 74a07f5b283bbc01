#include "sim/cli/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "sim/scenario/LiveOutput.h"

namespace velto::sim::cli {

namespace {

// The handler only wakes a thread of its own through this pipe: writing the output is no work
// for a signal handler, which may have stopped the main thread in the middle of a line.
int wakeFd = -1;

void onSignal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const auto written = ::write(wakeFd, &byte, 1);
  errno = saved;
}

void watch(int fd) {
  unsigned char number = 0;
  for (;;) {
    const auto count = ::read(fd, &number, 1);
    if (count == 1) {
      break;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    return;
  }
  // A writer stuck on a full pipe is not waited for long: the signal still ends the run.
  scenario::LiveOutput::flushEvery(std::chrono::seconds(1));
  std::cout.flush();
  // The handler was reset as the signal came (a second one ends the process at once); raised
  // again, it ends the process as it would have.
  std::signal(number, SIG_DFL);
  std::raise(number);
}

}  // namespace

void showHeldOutputOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return;  // no handlers: the signals keep their defaults
    }
    wakeFd = ends[1];
    std::thread(watch, ends[0]).detach();
    for (const int number : {SIGINT, SIGTERM}) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND | SA_RESTART;
      ::sigaction(number, &action, nullptr);
    }
  });
}

}  // namespace velto::sim::cli
