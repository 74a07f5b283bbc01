#include "platform/system.h"

#include <cstdio>
#include <cstdlib>

namespace velto::platform {

namespace {
System* installed = nullptr;
}

System& System::current() {
  if (installed == nullptr) {
    std::fputs("velto: no platform is installed for this process\n", stderr);
    std::abort();
  }
  return *installed;
}

void System::install(System* system) {
  installed = system;
}

}  // namespace velto::platform
