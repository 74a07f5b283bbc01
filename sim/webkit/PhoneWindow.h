// The phone a person can see (--show): a real window at the phone's size, the app's web view in
// it, and over it what the system shows: the incoming-call screen while a call rings (caller,
// Decline, Answer), the app's alert with its buttons, and a passing notice for each link handed to
// the system. It reads the phone's call screen and interface and never changes what they do; a
// click on a button is the user's tap, played as the scenario's command for it is.
//
// One window for the tool: each run's phone attaches to it, so several files play in the same
// window, and a web view's container leaves it with the view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace velto::sim {
class CallScreen;
class Interface;
class Kernel;
}  // namespace velto::sim

namespace velto::sim::webkit {

class WebKitEngine;

class PhoneWindow {
 public:
  // The tool's window, made on first use (drawn once a web view goes in, at its size).
  static PhoneWindow& shared();
  // The window if it was made; null otherwise.
  static PhoneWindow* existing();

  PhoneWindow(const PhoneWindow&) = delete;
  PhoneWindow& operator=(const PhoneWindow&) = delete;

  // The phone it draws, from now on (null: none, the run is over); without its call screen or
  // interface only its page shows.
  void attach(Kernel* kernel, CallScreen* calls, Interface* interface);
  // Puts `webView` (of the phone's size, `frame`) where the page goes; returns its container,
  // which the view destroys with itself.
  GtkWidget* host(GtkWidget* webView, platform::Rect frame);
  // Reads what the phone shows now and lays it out.
  void refresh();
  // The whole window as a PNG written whole to `path`, `page` (WebKit's picture of the page, if
  // any) under what the system shows; nothing, or why not.
  std::optional<std::string> capture(const std::string& path, cairo_surface_t* page);
  // Turns the GLib main context (and the phone's due work, with `kernel`) until a person closes
  // the window.
  void waitUntilClosed(Kernel* kernel);
  bool closed() const { return closed_; }
  // What a click on a button over the page does: the user's tap on the phone attached now,
  // played on its run loop as the scenario's command for it is.
  enum class Tap { answer, decline, alertButton };
  void userTaps(Tap tap, const std::string& title);
  // A button shown over the page by its label ("Answer", "Decline", an alert's), for a click;
  // null when none is shown.
  GtkWidget* button(std::string_view label) const;
  // The notice shown over the page, if one is.
  std::optional<std::string> notice() const;

 private:
  PhoneWindow();
  void build();
  void showCall();
  void showAlert();
  void showNotices();
  void clearAlert();

  platform::Rect screen_{0, 0, 390, 844};
  Kernel* kernel_ = nullptr;
  CallScreen* calls_ = nullptr;
  Interface* interface_ = nullptr;
  GtkWidget* window_ = nullptr;
  // A person closed the window (it is hidden, never destroyed).
  bool closed_ = false;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* page_ = nullptr;  // the web view's slot
  GtkWidget* callScreen_ = nullptr;
  GtkWidget* caller_ = nullptr;
  GtkWidget* decline_ = nullptr;
  GtkWidget* answer_ = nullptr;
  GtkWidget* alert_ = nullptr;
  GtkWidget* alertButtons_ = nullptr;
  GtkWidget* alertTitle_ = nullptr;
  GtkWidget* alertMessage_ = nullptr;
  GtkWidget* notice_ = nullptr;
  // What is drawn now, so that a refresh rebuilds only what changed.
  const void* alertShown_ = nullptr;
  std::size_t urlsSeen_ = 0;
  guint noticeTimer_ = 0;
  guint refreshTimer_ = 0;
};

// Where a real web view goes: into the phone's window with --show, otherwise into an off-screen
// window of its own at the view's size. Returns what the view destroys with itself.
GtkWidget* hostWebView(WebKitEngine& engine, WebKitWebView* view, platform::Rect frame);

}  // namespace velto::sim::webkit
