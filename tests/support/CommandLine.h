// The tool's command line, run in this process as `velto-vavo ARGS…` would run, with what it
// prints on standard output and standard error.
#pragma once

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/ui.h"
#include "support/AppProfile.h"

namespace velto::testing {

struct CommandLine {
  int status = 0;
  std::string out;
  std::string err;
};

inline CommandLine runCommandLine(std::vector<std::string> args) {
  args.insert(args.begin(), "velto-vavo");
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  struct Redirect {
    std::ostream& stream;
    std::streambuf* old;
    ~Redirect() { stream.rdbuf(old); }
  };
  const Redirect redirectOut{std::cout, std::cout.rdbuf(out.rdbuf())};
  const Redirect redirectErr{std::cerr, std::cerr.rdbuf(err.rdbuf())};
  const int status =
      platform::applicationMain(static_cast<int>(args.size()), argv.data(), appProfile(),
                                [] { return std::make_shared<app::AppDelegate>(); });
  return {status, out.str(), err.str()};
}

}  // namespace velto::testing
