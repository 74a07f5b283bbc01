// The clock side of the real engine's web view: what keeps the view busy, and the page's clock in
// every frame (the extension's velto.clock message), which the phone's virtual time moves and
// reads while it waits for the engine to be quiet.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

#include "sim/kernel/Kernel.h"
#include "sim/webkit/RealWebView.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

// Whole milliseconds and the rest apart: a count of nanoseconds since the epoch is past what a
// double holds exactly, and the page would read a time just before the phone's (a timer due at the
// phone's time would then never fire).
double millisecondsOf(TimePoint time) {
  const auto since = time.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::milliseconds>(since);
  return static_cast<double>(whole.count()) +
         std::chrono::duration<double, std::milli>(since - whole).count();
}

// Rounded up, so that the time the clock is moved to is never before what is due.
TimePoint timeOf(double milliseconds) {
  const double whole = std::floor(milliseconds);
  return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(whole)) +
                   std::chrono::ceil<std::chrono::microseconds>(
                       std::chrono::duration<double, std::milli>(milliseconds - whole)));
}

// A clock message's way back: the view may be gone when the page answers.
struct ClockCall {
  std::weak_ptr<RealWebView> view;
};

void clockDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClockCall> call(static_cast<ClockCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  double due = -1;
  guint32 pending = 0;
  guint32 local = 0;
  bool failed = true;
  if (reply != nullptr) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(duu)"))) {
      g_variant_get(parameters, "(duu)", &due, &pending, &local);
      failed = false;
    }
    g_object_unref(reply);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
  if (auto view = call->view.lock()) {
    view->clockAnswered(due, pending, local, failed);
  }
}

void resourceEnded(WebKitWebResource* resource, gpointer data) {
  g_signal_handlers_disconnect_by_data(resource, data);
  auto* view = static_cast<std::weak_ptr<RealWebView>*>(data);
  delete view;
}

}  // namespace

void RealWebView::watchResources() {
  g_signal_connect(
      view_, "resource-load-started",
      G_CALLBACK(
          +[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
            auto* self = static_cast<RealWebView*>(data);
            ++self->resourcesLoading_;
            self->owner_.touch();
            // Counted down once, when it finishes or fails, while the view lasts.
            auto* weak = new std::weak_ptr<RealWebView>(self->weak_from_this());
            auto ended = +[](WebKitWebResource* done, gpointer weakView) {
              auto* view = static_cast<std::weak_ptr<RealWebView>*>(weakView);
              if (auto shown = view->lock()) {
                --shown->resourcesLoading_;
                shown->owner_.touch();
              }
              resourceEnded(done, weakView);
            };
            g_signal_connect(resource, "finished", G_CALLBACK(ended), weak);
            g_signal_connect(resource, "failed",
                             G_CALLBACK(+[](WebKitWebResource* done, GError*, gpointer weakView) {
                               auto* view = static_cast<std::weak_ptr<RealWebView>*>(weakView);
                               if (auto shown = view->lock()) {
                                 --shown->resourcesLoading_;
                                 shown->owner_.touch();
                               }
                               resourceEnded(done, weakView);
                             }),
                             weak);
          }),
      this);
}

std::string RealWebView::busyWith(bool networkWaits) const {
  if (!networkWaits && (!provisional_.empty() || webkit_web_view_is_loading(view_))) {
    const char* uri = webkit_web_view_get_uri(view_);
    return fmt::format("a page loading ({})", uri != nullptr ? uri : "");
  }
  if (*undecided_ > 0) {
    return "a navigation the app has not decided";
  }
  if (!expected_.empty()) {
    return "a load the app asked for";
  }
  if (userAction_ || toolScripts_ > 0) {
    return "the tool's act in the page";
  }
  if (!networkWaits && resourcesLoading_ > 0) {
    return resourcesLoading_ == 1 ? std::string("a resource loading")
                                  : fmt::format("{} resources loading", resourcesLoading_);
  }
  return {};
}

std::string RealWebView::clockBusy(std::uint64_t generation, bool networkWaits) {
  // Without a document there is no page to ask (no web process, or it ended).
  if (processEnded_ || (!url_ && provisional_.empty())) {
    return {};
  }
  const auto underWay = [&] {
    return clock_.pending == 1
               ? std::string("the page's fetch or timer under way")
               : fmt::format("{} fetches and timers under way in the page", clock_.pending);
  };
  // The app's script calls are not waited for by themselves: an async one may wait for the page's
  // own time. Each is made known by the engine's activity, so the page is asked again after it.
  if (clock_.awaited > 0) {
    return clock_.pending > 0 ? underWay() : std::string("the page's clock");
  }
  // The page's fetches may be the requests that wait for the phone's time; what it runs on the
  // real clock (a gesture's timer) never is.
  if (clock_.readAt == generation && (clock_.pending == 0 || (networkWaits && clock_.local == 0))) {
    return {};
  }
  const bool working = clock_.pending > 0;
  clockTo(owner_.kernel().loop().now(), false);
  return working ? underWay() : std::string("the page's clock");
}

std::optional<TimePoint> RealWebView::clockDue() const {
  if (processEnded_ || (!url_ && provisional_.empty())) {
    return std::nullopt;
  }
  return clock_.due;
}

void RealWebView::clockTo(TimePoint now, bool fire) {
  if (processEnded_ || (!url_ && provisional_.empty())) {
    return;
  }
  ++clock_.awaited;
  clock_.askedAt = owner_.activity();
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new("velto.clock",
                              g_variant_new("(db)", millisecondsOf(now), fire ? TRUE : FALSE)),
      cancellable_, clockDone, new ClockCall{weak_from_this()});
}

void RealWebView::clockAnswered(double due, unsigned pending, unsigned local, bool failed) {
  clock_.awaited = std::max(0, clock_.awaited - 1);
  if (clock_.awaited > 0) {
    return;  // a later question's answer says more
  }
  clock_.due = !failed && due >= 0 ? std::optional(timeOf(due)) : std::nullopt;
  clock_.pending = failed ? 0 : pending;
  clock_.local = failed ? 0 : local;
  // Good until the engine does anything more: what it did may have reached the page.
  if (owner_.activity() == clock_.askedAt) {
    clock_.readAt = clock_.askedAt;
  } else {
    clock_.readAt.reset();
  }
}

}  // namespace velto::sim::webkit
