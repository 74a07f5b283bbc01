// The display the real web engine draws into: the one in DISPLAY, or a virtual X server the tool
// starts itself (Xvfb on a free display number) and stops at exit; then GTK on it.
#pragma once

#include <optional>
#include <string>

namespace velto::sim::webkit {

// Ready to make web views: nothing, or the one line that says why not. Main thread; the first
// call does the work, later ones give its answer.
std::optional<std::string> prepareDisplay();

}  // namespace velto::sim::webkit
