// Plays two programs as processes, taking turns, and prints the median wall time and the median
// peak resident memory of each: "MS_A MS_B MIB_A MIB_B". A process of its own, small and freshly
// started, because a child's peak memory counts the memory of the process it was started from.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

struct ProcessRun {
  double millis = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Starts `program` with no arguments, its output thrown away, and waits for it to end.
ProcessRun runProcess(const char* program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};
  ProcessRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.millis =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;  // KiB on this system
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: velto-process-measure RUNS PROGRAM_A PROGRAM_B\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  std::vector<double> millis[2], peak[2];
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      const auto run = runProcess(argv[2 + which]);
      if (!run.ok) {
        std::fprintf(stderr, "%s failed\n", argv[2 + which]);
        return 1;
      }
      millis[which].push_back(run.millis);
      peak[which].push_back(run.peakMiB);
    }
  }
  std::printf("%.4f %.4f %.4f %.4f\n", median(millis[0]), median(millis[1]), median(peak[0]),
              median(peak[1]));
  return 0;
}
