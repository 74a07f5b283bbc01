// Runs a command beside a dev server (tests/support/DevServer.h) that serves FOLDER:
//   velto-with-dev-server FOLDER -- COMMAND ARGS...
// "{port}" in an argument becomes the server's port. The exit status is the command's.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/DevServer.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: velto-with-dev-server FOLDER -- COMMAND ARGS...\n");
    return 2;
  }
  velto::testing::DevServer server(argv[1]);
  if (server.port() == 0) {
    std::fprintf(stderr, "velto-with-dev-server: the dev server cannot listen\n");
    return 2;
  }
  std::vector<std::string> arguments;
  for (int i = 3; i < argc; ++i) {
    std::string argument = argv[i];
    if (const auto at = argument.find("{port}"); at != std::string::npos) {
      argument.replace(at, 6, std::to_string(server.port()));
    }
    arguments.push_back(std::move(argument));
  }
  std::vector<char*> pointers;
  for (auto& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
    std::fprintf(stderr, "velto-with-dev-server: cannot run %s\n", pointers[0]);
    return 2;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
