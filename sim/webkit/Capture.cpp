// What a person sees of a run on the real engine: a picture of the page (or of the whole phone
// with --show), the page's DOM, and the phone's window while it is shown.
#include <cairo.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "sim/webkit/PhoneWindow.h"
#include "sim/webkit/RealWebView.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

// How long WebKit may take to draw a picture or read the DOM.
constexpr guint kAnswerLimitMilliseconds = 10000;

// Turns the GLib main context until `done`, or the limit passes; false then.
bool turnUntil(const bool& done) {
  bool late = false;
  const guint timer = g_timeout_add(
      kAnswerLimitMilliseconds,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!done && !late) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!late) {
    g_source_remove(timer);
  }
  return done;
}

struct Snapshot {
  bool done = false;
  cairo_surface_t* surface = nullptr;
  std::string error;
};

struct Evaluation {
  bool done = false;
  std::optional<std::string> text;
};

// `surface` as a PNG written beside `path`, then put in its place: never half a file.
std::optional<std::string> writePng(cairo_surface_t* surface, const std::string& path) {
  const auto part = path + ".part";
  const auto status = cairo_surface_write_to_png(surface, part.c_str());
  std::error_code error;
  if (status == CAIRO_STATUS_SUCCESS) {
    std::filesystem::rename(part, path, error);
    if (!error) {
      return std::nullopt;
    }
  }
  std::filesystem::remove(part, error);
  return fmt::format("cannot write {}", path);
}

// WebKit's picture of what `view` shows; null, with `why`, when it draws none.
cairo_surface_t* pictureOf(WebKitWebView* view, std::string* why) {
  // Held until WebKit answers, even past the limit: its callback writes here.
  auto* snapshot = new Snapshot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* taken = static_cast<Snapshot*>(data);
        GError* error = nullptr;
        taken->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          taken->error = error->message;
          g_error_free(error);
        }
        if (taken->done) {
          // The caller gave up on it.
          if (taken->surface != nullptr) {
            cairo_surface_destroy(taken->surface);
          }
          delete taken;
          return;
        }
        taken->done = true;
      },
      snapshot);
  if (!turnUntil(snapshot->done)) {
    snapshot->done = true;  // the callback frees it
    *why = "the web view drew no picture in time";
    return nullptr;
  }
  auto* surface = snapshot->surface;
  if (surface == nullptr) {
    *why = fmt::format("the web view drew no picture ({})",
                       snapshot->error.empty() ? "no reason given" : snapshot->error);
  }
  delete snapshot;
  return surface;
}

}  // namespace

std::shared_ptr<RealWebView> WebKitEngine::newestView() const {
  for (auto weak = views_.rbegin(); weak != views_.rend(); ++weak) {
    if (auto view = weak->lock(); view && view->alive()) {
      return view;
    }
  }
  return nullptr;
}

void WebKitEngine::showPhone(bool on) {
  if (!settings_.show && !settings_.inspect) {
    return;
  }
  PhoneWindow::shared().attach(on ? &device_ : nullptr, settings_.callScreen, settings_.interface);
}

std::optional<std::string> WebKitEngine::screenshot(const std::string& path) {
  const auto view = newestView();
  auto* phone = settings_.show || settings_.inspect ? PhoneWindow::existing() : nullptr;
  if (phone != nullptr && phone->closed()) {
    phone = nullptr;
  }
  if (!view && phone == nullptr) {
    return "no web view to take a picture of";
  }
  cairo_surface_t* page = nullptr;
  if (view) {
    std::string why;
    page = pictureOf(view->webView(), &why);
    if (page == nullptr && phone == nullptr) {
      return why;
    }
  }
  auto failure = phone != nullptr ? phone->capture(path, page) : writePng(page, path);
  if (page != nullptr) {
    cairo_surface_destroy(page);
  }
  return failure;
}

std::optional<std::string> WebKitEngine::documentHTML() {
  const auto view = newestView();
  if (!view || !view->showsPage()) {
    return std::nullopt;
  }
  // Held until WebKit answers, even past the limit: its callback writes here.
  auto* evaluation = new Evaluation;
  webkit_web_view_evaluate_javascript(
      view->webView(), "document.documentElement.outerHTML", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* asked = static_cast<Evaluation*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            asked->text = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        if (error != nullptr) {
          g_error_free(error);
        }
        if (asked->done) {
          delete asked;  // the caller gave up on it
          return;
        }
        asked->done = true;
      },
      evaluation);
  if (!turnUntil(evaluation->done)) {
    evaluation->done = true;  // the callback frees it
    return std::nullopt;
  }
  auto text = std::move(evaluation->text);
  delete evaluation;
  return text;
}

void WebKitEngine::endOfRun() {
  if (!settings_.inspect) {
    return;
  }
  auto* phone = PhoneWindow::existing();
  if (phone == nullptr || phone->closed()) {
    return;
  }
  fmt::print(stderr,
             "velto-vavo: the run is over; it stays open for the inspector until the "
             "phone's window is closed\n");
  // A person looks as long as they need: no wall-clock limit while they do.
  device_.limitWallClock(std::nullopt);
  phone->waitUntilClosed(&device_);
}

}  // namespace velto::sim::webkit
