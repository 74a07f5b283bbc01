// The process entry: hands control to the platform's main loop with the app's facts and its
// delegate.
#include "app/AppDelegate.h"

int main(int argc, char** argv) {
  return velto::platform::applicationMain(argc, argv, velto::app::profile(), [] {
    return std::make_shared<velto::app::AppDelegate>();
  });
}
