/*
 * Loads a controller's view on first need and passes view changes and presentations to the
 * installed platform. `view` reaches `loadView` through `loadViewIfNeeded`, and the base
 * `loadView` stores its view through `setView`. Without an installed platform these calls stop the
 * process.
 */
#include "platform/ui.h"

#include "platform/hooks.h"
#include "platform/system.h"

namespace velto::platform {

void ViewController::loadView() {
  setView(System::current().makeView(Rect{}));
}

void ViewController::viewDidDisappear(bool) {}

void ViewController::loadViewIfNeeded() {
  // A `loadView` override that sets no view leaves this empty, so the next request runs it again.
  if (!view_) {
    loadView();
  }
}

std::shared_ptr<View> ViewController::view() {
  loadViewIfNeeded();
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  view_ = std::move(view);
  // Told after the store, so the hook sees the new view.
  PlatformHooks::current().viewControllerDidSetView(*this);
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller,
                                           bool animated, std::function<void()> completion) {
  PlatformHooks::current().present(*this, std::move(controller), animated, std::move(completion));
}

std::shared_ptr<AlertController> AlertController::alertControllerWithTitle(
    std::optional<std::string> title, std::optional<std::string> message,
    AlertControllerStyle style) {
  auto alert = std::make_shared<AlertController>();
  alert->alertTitle_ = std::move(title);
  alert->message_ = std::move(message);
  alert->style_ = style;
  return alert;
}

}  // namespace velto::platform
