#include "platform/ui.h"

// Placeholder until the command line is built.
int velto::platform::applicationMain(int, char**,
                                     std::function<std::shared_ptr<ApplicationDelegate>()>) {
  return 0;
}
