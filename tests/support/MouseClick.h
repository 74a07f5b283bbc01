// A click on a GTK widget as a person's mouse makes it: through the X server, as device input.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace velto::testing {

// Moves the X server's pointer to the middle of `widget` (shown in a window) and presses and
// releases button 1 there through the XTEST extension, so that GTK takes the click from the
// window system as it takes a mouse's; returns once GTK has handled it. Why not, if it cannot
// (no XTEST, another window over the widget, no click arriving).
std::optional<std::string> clickWithTheMouse(GtkWidget* widget);

}  // namespace velto::testing
