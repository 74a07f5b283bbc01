#include "support/MouseClick.h"

// X's headers after GTK's, and in this file alone: their macros (None, Bool, …) would break
// GoogleTest's and Boost's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace velto::testing {

namespace {

// The top-level window of the X server's that holds `window` (its frame, under a window manager).
Window topLevelOf(Display* display, Window window) {
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
      return 0;
    }
    if (children != nullptr) {
      XFree(children);
    }
    if (parent == root) {
      return window;
    }
    window = parent;
  }
}

// How many turns of GTK's main context a step may take. Each turn waits for something to do
// (events, or a timer of the program's such as the phone window's refresh), so that a step that
// never comes fails after a bounded number of them.
constexpr int kTurns = 100;

bool laidOut(GtkWidget* widget) {
  return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) > 1 &&
         gtk_widget_get_allocated_height(widget) > 1;
}

bool underThePointer(GtkWidget* widget) {
  return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_PRELIGHT) != 0;
}

}  // namespace

// Clicks `widget` as a person does with a mouse: the X server's pointer moved onto the widget's
// middle and button 1 pressed and released there as device input (XTEST), so that the click
// comes to GTK through the window system as a mouse's does. Returns once GTK has taken it.
std::optional<std::string> clickWithTheMouse(GtkWidget* widget) {
  // A widget just shown has its place once GTK has laid the window out, in its main context.
  for (int turn = 0; turn < kTurns && !laidOut(widget); ++turn) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!laidOut(widget)) {
    return std::string("the widget is not laid out in a window");
  }
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0;
  int y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                        gtk_widget_get_allocated_height(widget) / 2, &x, &y)) {
    return std::string("the widget is in no window");
  }
  GdkWindow* window = gtk_widget_get_window(top);
  int left = 0;
  int topEdge = 0;
  gdk_window_get_origin(window, &left, &topEdge);
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(display, &event, &error, &major, &minor) == 0) {
    return std::string("the X server has no XTEST extension");
  }
  // The pointer comes onto the widget as a mouse does, in more than one step, and the click
  // waits until GTK shows it under the pointer: a button takes a click only once it has seen the
  // pointer come in.
  XTestFakeMotionEvent(display, -1, left + x - 1, topEdge + y - 1, CurrentTime);
  XSync(display, False);
  XTestFakeMotionEvent(display, -1, left + x, topEdge + y, CurrentTime);
  XSync(display, False);
  for (int turn = 0; turn < kTurns && !underThePointer(widget); ++turn) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // The click lands on the phone's window only if no other window covers it there.
  Window root = 0;
  Window under = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned buttons = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &under, &rootX, &rootY, &windowX,
                &windowY, &buttons);
  if (under != topLevelOf(display, GDK_WINDOW_XID(window))) {
    return std::string("another window covers the widget's there");
  }
  if (!underThePointer(widget)) {
    return std::string("GTK does not see the pointer over the widget");
  }
  bool clicked = false;
  const auto handler = g_signal_connect(
      widget, "clicked", G_CALLBACK(+[](GtkButton*, bool* seen) { *seen = true; }), &clicked);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  // GTK reads the events in its main context.
  for (int turn = 0; turn < kTurns && !clicked; ++turn) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_signal_handler_disconnect(widget, handler);
  if (!clicked) {
    return std::string("GTK took no click from the X server");
  }
  return std::nullopt;
}

}  // namespace velto::testing
