// The process entry: hands control to the platform's main loop with the app's delegate.
#include "app/AppDelegate.h"

int main(int argc, char** argv) {
  return velto::platform::applicationMain(
      argc, argv, [] { return std::make_shared<velto::app::AppDelegate>(); });
}
