// The app's facts as the app's entry hands them to the platform, for tests that start the
// simulator's runner or command line themselves.
#pragma once

#include "app/AppDelegate.h"
#include "platform/ui.h"

namespace velto::testing {

inline platform::AppProfile appProfile() {
  return app::profile();
}

}  // namespace velto::testing
