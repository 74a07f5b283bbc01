// What every fuzz target shares: the app's profile and delegate, as the app's entry hands them to
// the platform, and the explorer's options for them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "explore/Explorer.h"
#include "pack/VeltoVavoPack.h"

#ifndef VELTO_EXPLORE_PAGES
#error "VELTO_EXPLORE_PAGES must name the folder of the explorer's pages"
#endif

namespace velto::fuzz {

inline platform::AppProfile appProfile() {
  return app::profile();
}

inline explore::ExploreOptions exploreOptions() {
  explore::ExploreOptions options;
  options.app = appProfile();
  options.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
  options.pack = &pack::veltoVavoPack();
  options.pagesFolder = VELTO_EXPLORE_PAGES;
  return options;
}

// A broken property: said on standard error, then the process aborts so that the fuzzer keeps
// the input.
[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace velto::fuzz
