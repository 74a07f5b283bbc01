// Plays two commands as processes, taking turns, and prints the median wall time, the median peak
// resident memory and the median CPU time (user and system) of each:
// "MS_A MS_B MIB_A MIB_B CPU_MS_A CPU_MS_B". A process of its own, small and freshly started,
// because a child's peak memory counts the memory of the process it was started from.
//
//   velto-process-measure RUNS PROGRAM_A [ARG...] -- PROGRAM_B [ARG...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

struct ProcessRun {
  double millis = 0;
  double peakMiB = 0;
  double cpuMillis = 0;
  bool ok = false;
};

double millisOf(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

// Starts `argv` (null-terminated), its output thrown away, and waits for it to end.
ProcessRun runProcess(std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ProcessRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.millis =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;  // KiB on this system
      run.cpuMillis = millisOf(usage.ru_utime) + millisOf(usage.ru_stime);
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> commands[2];
  int which = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0 && which == 0) {
      which = 1;
    } else {
      commands[which].push_back(argv[i]);
    }
  }
  if (argc < 5 || commands[0].empty() || commands[1].empty()) {
    std::fprintf(stderr,
                 "usage: velto-process-measure RUNS PROGRAM_A [ARG...] -- PROGRAM_B [ARG...]\n");
    return 2;
  }
  commands[0].push_back(nullptr);
  commands[1].push_back(nullptr);
  const int runs = std::max(1, std::atoi(argv[1]));
  std::vector<double> millis[2], peak[2], cpu[2];
  for (int i = 0; i < runs; ++i) {
    for (int one = 0; one < 2; ++one) {
      const auto run = runProcess(commands[one]);
      if (!run.ok) {
        std::fprintf(stderr, "%s failed\n", commands[one][0]);
        return 1;
      }
      millis[one].push_back(run.millis);
      peak[one].push_back(run.peakMiB);
      cpu[one].push_back(run.cpuMillis);
    }
  }
  std::printf("%.4f %.4f %.4f %.4f %.4f %.4f\n", median(millis[0]), median(millis[1]),
              median(peak[0]), median(peak[1]), median(cpu[0]), median(cpu[1]));
  return 0;
}
