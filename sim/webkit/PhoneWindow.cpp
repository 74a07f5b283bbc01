#include "sim/webkit/PhoneWindow.h"

#include <cairo.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "sim/calls/CallScreen.h"
#include "sim/kernel/Kernel.h"
#include "sim/ui/Interface.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

// The system's colours: a call screen of its own, green Answer, red Decline.
constexpr const char* kStyle = R"css(
#velto-call { background-color: #1c1c1e; }
#velto-call label { color: #ffffff; }
#velto-caller { font-size: 30px; }
#velto-answer, #velto-decline {
  background-image: none; border: none; box-shadow: none; border-radius: 40px;
  min-width: 80px; min-height: 80px; }
#velto-answer { background-color: #34c759; }
#velto-decline { background-color: #ff3b30; }
#velto-answer label, #velto-decline label { color: #ffffff; }
#velto-alert { background-color: rgba(0, 0, 0, 0.4); }
#velto-alert-card { background-color: #f2f2f7; border-radius: 14px; padding: 18px; }
#velto-alert-card label { color: #000000; }
#velto-notice { background-color: #2c2c2e; color: #ffffff; padding: 10px; border-radius: 10px; }
)css";

// How long a notice of a link handed to the system stays, and how often the window looks at the
// phone between the engine's own turns.
constexpr guint kNoticeSeconds = 3;
constexpr guint kRefreshMilliseconds = 100;

PhoneWindow* instance = nullptr;

// A click on a button over the page, and which button it was.
struct Click {
  PhoneWindow::Tap tap;
  std::string title;
};

void onClick(GtkButton*, gpointer data) {
  const auto* click = static_cast<const Click*>(data);
  PhoneWindow::existing()->userTaps(click->tap, click->title);
}

void freeClick(gpointer data, GClosure*) {
  delete static_cast<Click*>(data);
}

void connectClick(GtkWidget* button, PhoneWindow::Tap tap, std::string title = {}) {
  g_signal_connect_data(button, "clicked", G_CALLBACK(onClick), new Click{tap, std::move(title)},
                        freeClick, GConnectFlags{});
}

GtkWidget* label(const std::string& text, const char* name = nullptr) {
  auto* widget = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  gtk_label_set_justify(GTK_LABEL(widget), GTK_JUSTIFY_CENTER);
  if (name != nullptr) {
    gtk_widget_set_name(widget, name);
  }
  return widget;
}

// A round button in its column, as the call screen draws them.
GtkWidget* callButton(const char* text, const char* name, GtkWidget** button) {
  auto* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  *button = gtk_button_new_with_label(text);
  gtk_widget_set_name(*button, name);
  gtk_widget_set_halign(*button, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(column), *button, FALSE, FALSE, 0);
  return column;
}

GtkWidget* findButton(GtkWidget* widget, std::string_view text) {
  if (widget == nullptr || !gtk_widget_get_visible(widget)) {
    return nullptr;
  }
  if (GTK_IS_BUTTON(widget)) {
    const char* shown = gtk_button_get_label(GTK_BUTTON(widget));
    return shown != nullptr && text == shown ? widget : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) {
    return nullptr;
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = findButton(GTK_WIDGET(child->data), text);
  }
  g_list_free(children);
  return found;
}

std::string callerText(const SystemCall& call) {
  if (call.update.remoteHandle && !call.update.remoteHandle->value.empty()) {
    return call.update.remoteHandle->value;
  }
  return "Unknown caller";
}

}  // namespace

PhoneWindow& PhoneWindow::shared() {
  if (instance == nullptr) {
    // The tool's to the end: GTK's widgets are not torn down while WebKit may still draw.
    instance = new PhoneWindow();
  }
  return *instance;
}

PhoneWindow* PhoneWindow::existing() {
  return instance;
}

PhoneWindow::PhoneWindow() {
  auto* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  refreshTimer_ = g_timeout_add(
      kRefreshMilliseconds,
      [](gpointer data) -> gboolean {
        static_cast<PhoneWindow*>(data)->refresh();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void PhoneWindow::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Velto Vavo");
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(screen_.width),
                              static_cast<int>(screen_.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  // Closing the window hides it: the web views in it live on to the end of their run.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<PhoneWindow*>(data)->closed_ = true;
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   this);
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  page_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(overlay_), page_);

  // The incoming-call screen: the caller at the top, Decline and Answer at the bottom.
  callScreen_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(callScreen_, "velto-call");
  gtk_widget_set_no_show_all(callScreen_, TRUE);
  caller_ = label("", "velto-caller");
  gtk_widget_set_margin_top(caller_, 120);
  gtk_box_pack_start(GTK_BOX(callScreen_), caller_, FALSE, FALSE, 0);
  auto* kind = label("Velto Vavo audio");
  gtk_box_pack_start(GTK_BOX(callScreen_), kind, FALSE, FALSE, 0);
  gtk_widget_show(kind);
  auto* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  gtk_widget_set_margin_bottom(buttons, 90);
  gtk_box_pack_start(GTK_BOX(buttons), callButton("Decline", "velto-decline", &decline_), TRUE,
                     TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), callButton("Answer", "velto-answer", &answer_), TRUE, TRUE,
                     0);
  connectClick(decline_, Tap::decline);
  connectClick(answer_, Tap::answer);
  gtk_box_pack_end(GTK_BOX(callScreen_), buttons, FALSE, FALSE, 0);
  gtk_widget_show_all(buttons);
  gtk_widget_show(caller_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), callScreen_);

  // The app's alert: a card in the middle over a dimmed page.
  alert_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_name(alert_, "velto-alert");
  gtk_widget_set_no_show_all(alert_, TRUE);
  auto* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_name(card, "velto-alert-card");
  gtk_widget_set_valign(card, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(card, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(card, static_cast<int>(screen_.width * 0.7), -1);
  gtk_widget_set_vexpand(card, TRUE);
  alertTitle_ = label("");
  alertMessage_ = label("");
  alertButtons_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(card), alertTitle_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(card), alertMessage_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(card), alertButtons_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(alert_), card, TRUE, FALSE, 0);
  gtk_widget_show_all(card);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), alert_);

  // A link handed to the system: a notice at the top that passes.
  notice_ = label("", "velto-notice");
  gtk_widget_set_no_show_all(notice_, TRUE);
  gtk_widget_set_valign(notice_, GTK_ALIGN_START);
  gtk_widget_set_halign(notice_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(notice_, 40);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), notice_);

  gtk_widget_show_all(window_);
}

void PhoneWindow::attach(Kernel* kernel, CallScreen* calls, Interface* interface) {
  kernel_ = kernel;
  calls_ = kernel != nullptr ? calls : nullptr;
  interface_ = kernel != nullptr ? interface : nullptr;
  urlsSeen_ = 0;
  clearAlert();
  refresh();
}

GtkWidget* PhoneWindow::host(GtkWidget* webView, platform::Rect frame) {
  if (window_ == nullptr) {
    screen_ = frame;
    build();
  } else if (closed_) {
    gtk_widget_show(window_);
  }
  closed_ = false;
  auto* slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(slot), webView, TRUE, TRUE, 0);
  // The newest view is the one shown; an older one stays in the window, hidden, until it goes.
  GList* children = gtk_container_get_children(GTK_CONTAINER(page_));
  for (GList* child = children; child != nullptr; child = child->next) {
    gtk_widget_hide(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  gtk_box_pack_start(GTK_BOX(page_), slot, TRUE, TRUE, 0);
  gtk_widget_show_all(slot);
  return slot;
}

void PhoneWindow::refresh() {
  if (window_ == nullptr) {
    return;
  }
  if (kernel_ == nullptr) {
    gtk_widget_hide(callScreen_);
    clearAlert();
    return;
  }
  // What the system's own thread is doing to the call screen is done before it is read.
  kernel_->awaitSystemWork();
  showCall();
  showAlert();
  showNotices();
}

void PhoneWindow::showCall() {
  if (calls_ == nullptr) {
    gtk_widget_hide(callScreen_);
    return;
  }
  const auto& calls = calls_->calls();
  const auto ringing = newestCall(
      calls, [](const SystemCall& call) { return call.state == SystemCallState::ringing; });
  if (!ringing) {
    gtk_widget_hide(callScreen_);
    return;
  }
  gtk_label_set_text(GTK_LABEL(caller_), callerText(calls[*ringing]).c_str());
  gtk_widget_show(callScreen_);
}

void PhoneWindow::clearAlert() {
  alertShown_ = nullptr;
  if (alert_ == nullptr) {
    return;
  }
  gtk_widget_hide(alert_);
  GList* children = gtk_container_get_children(GTK_CONTAINER(alertButtons_));
  for (GList* child = children; child != nullptr; child = child->next) {
    gtk_widget_destroy(GTK_WIDGET(child->data));
  }
  g_list_free(children);
}

void PhoneWindow::showAlert() {
  const auto alert = interface_ != nullptr ? interface_->visibleAlert()
                                           : std::shared_ptr<platform::AlertController>();
  if (alert.get() == alertShown_) {
    return;
  }
  clearAlert();
  if (!alert) {
    return;
  }
  alertShown_ = alert.get();
  gtk_label_set_text(GTK_LABEL(alertTitle_), alert->alertTitle().value_or("").c_str());
  gtk_label_set_text(GTK_LABEL(alertMessage_), alert->message().value_or("").c_str());
  for (const auto& action : alert->actions()) {
    auto* button = gtk_button_new_with_label(action.title.c_str());
    connectClick(button, Tap::alertButton, action.title);
    gtk_box_pack_start(GTK_BOX(alertButtons_), button, FALSE, FALSE, 0);
    gtk_widget_show(button);
  }
  gtk_widget_show(alert_);
}

void PhoneWindow::showNotices() {
  if (interface_ == nullptr) {
    return;
  }
  const auto& urls = interface_->openedURLs();
  if (urls.size() <= urlsSeen_) {
    return;
  }
  urlsSeen_ = urls.size();
  gtk_label_set_text(GTK_LABEL(notice_),
                     fmt::format("Opened outside the app\n{}", urls.back()).c_str());
  gtk_widget_show(notice_);
  if (noticeTimer_ != 0) {
    g_source_remove(noticeTimer_);
  }
  noticeTimer_ = g_timeout_add_seconds(
      kNoticeSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<PhoneWindow*>(data);
        self->noticeTimer_ = 0;
        if (self->notice_ != nullptr && self->window_ != nullptr) {
          gtk_widget_hide(self->notice_);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void PhoneWindow::userTaps(Tap tap, const std::string& title) {
  if (kernel_ == nullptr || (tap == Tap::alertButton ? interface_ == nullptr : calls_ == nullptr)) {
    return;  // between runs, or on a phone drawn without them, there is nothing to tap
  }
  auto* calls = calls_;
  auto* interface = interface_;
  kernel_->loop().post([tap, title, calls, interface] {
    switch (tap) {
      case Tap::answer:
        calls->userAnswers();
        break;
      case Tap::decline:
        calls->userDeclines();
        break;
      case Tap::alertButton:
        interface->tapAlertButton(title);
        break;
    }
  });
}

std::optional<std::string> PhoneWindow::notice() const {
  if (notice_ == nullptr || !gtk_widget_get_visible(notice_)) {
    return std::nullopt;
  }
  return std::string(gtk_label_get_text(GTK_LABEL(notice_)));
}

GtkWidget* PhoneWindow::button(std::string_view text) const {
  return window_ == nullptr ? nullptr : findButton(overlay_, text);
}

std::optional<std::string> PhoneWindow::capture(const std::string& path, cairo_surface_t* page) {
  if (window_ == nullptr) {
    return "the phone has no window";
  }
  refresh();
  // What the refresh showed or hid is laid out now, not at the next frame.
  GtkAllocation size;
  gtk_widget_get_allocation(overlay_, &size);
  if (size.width <= 1 || size.height <= 1) {
    size = {0, 0, static_cast<int>(screen_.width), static_cast<int>(screen_.height)};
  }
  gtk_widget_size_allocate(overlay_, &size);
  auto* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
  auto* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The page as WebKit drew it (its compositing does not draw into GTK's picture), then what the
  // system shows over it, each where it lies.
  if (page != nullptr) {
    cairo_set_source_surface(cr, page, 0, 0);
    cairo_paint(cr);
  }
  for (auto* layer : {callScreen_, alert_, notice_}) {
    if (!gtk_widget_get_visible(layer)) {
      continue;
    }
    GtkAllocation at;
    gtk_widget_get_allocation(layer, &at);
    cairo_save(cr);
    cairo_translate(cr, at.x, at.y);
    gtk_widget_draw(layer, cr);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  const auto part = path + ".part";
  const auto status = cairo_surface_write_to_png(surface, part.c_str());
  cairo_surface_destroy(surface);
  std::error_code error;
  if (status != CAIRO_STATUS_SUCCESS) {
    std::filesystem::remove(part, error);
    return fmt::format("cannot write {} ({})", path, cairo_status_to_string(status));
  }
  std::filesystem::rename(part, path, error);
  if (error) {
    std::filesystem::remove(part, error);
    return fmt::format("cannot write {}", path);
  }
  return std::nullopt;
}

void PhoneWindow::waitUntilClosed(Kernel* kernel) {
  auto last = std::chrono::steady_clock::now();
  while (window_ != nullptr && !closed_) {
    // The refresh timer wakes the context at least every tenth of a second.
    g_main_context_iteration(nullptr, TRUE);
    if (kernel != nullptr && !kernel->outOfTime()) {
      // The phone goes on at the wall clock's pace while a person looks, so a tap is played.
      const auto now = std::chrono::steady_clock::now();
      kernel->advance(std::chrono::duration_cast<Duration>(now - last));
      last = now;
    }
  }
}

GtkWidget* hostWebView(WebKitEngine& engine, WebKitWebView* view, platform::Rect frame) {
  const auto& settings = engine.settings();
  if (frame.width < 1 || frame.height < 1) {
    // A view the app lays out later fills the phone's screen, as the app's one view does.
    frame = settings.interface != nullptr ? settings.interface->screen().bounds()
                                          : platform::Rect{0, 0, 390, 844};
  }
  if (settings.inspect) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  }
  if (settings.show || settings.inspect) {
    auto* slot = PhoneWindow::shared().host(GTK_WIDGET(view), frame);
    if (settings.inspect) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(view));
    }
    return slot;
  }
  // At the phone's size, so that the page is laid out (and drawn) as on the phone.
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(frame.width),
                              static_cast<int>(frame.height));
  auto* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(frame.width),
                              static_cast<int>(frame.height));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  return window;
}

}  // namespace velto::sim::webkit
