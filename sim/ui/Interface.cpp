// The user interface on the simulated phone: the screen, the application (URLs handed to the
// system), windows and their display, presenting view controllers and alerts.
#include "sim/ui/Interface.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/web.h"
#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::ui;

class SimScreen final : public platform::Screen {
 public:
  explicit SimScreen(platform::Rect bounds) : bounds_(bounds) {}
  platform::Rect bounds() const override { return bounds_; }

 private:
  platform::Rect bounds_;
};

// The class name as a person writes it: demangled, without its namespaces.
std::string className(const platform::ViewController& controller) {
  // `typeid` on a reference to a polymorphic object gives its dynamic type, so the trace shows the
  // app's own subclass and not the base.
  const char* mangled = typeid(controller).name();
  int status = 0;
  // `__cxa_demangle` returns memory from `malloc` that the caller owns, hence `std::free` as the
  // deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // The search runs backwards from the first '<', so that scopes inside template arguments are not
  // taken for the class's own: "app::List<app::Item>" becomes "List<app::Item>". Without a '<' the
  // start is `npos` and the whole name is searched.
  const auto scope = name.rfind("::", name.find('<'));
  if (scope != std::string::npos) {
    name.erase(0, scope + 2);
  }
  return name;
}

}  // namespace

// Puts a task under two guards, the kernel's for the app's life and this object's `lifetime_`.
// Callbacks posted to the loop for the app go through here, since they capture the interface or
// its kernel without owning them.
template <class Task>
auto Interface::forApp(Task task) const {
  return lifetime_.wrap(kernel_.whileAppLives(std::move(task)));
}

// Stands in for the system's side of opening a URL: the call is logged, the URL is added to
// `openedURLs_`, and the app is told that it worked.
class Interface::SimApplication final : public platform::Application {
 public:
  explicit SimApplication(Interface& ui) : ui_(ui) {}

  void openURL(const platform::URL& url, const platform::OpenURLOptions& options,
               std::function<void(bool)> completion) override {
    Kernel& kernel = ui_.kernel_;
    kernel.requireMainThread(kArea, event::ui::openURL);
    TraceFields fields{{"url", url.absoluteString()}};
    if (!options.empty()) {
      std::string text;
      // Joins the options with commas between them only, as in "a=1,b=2".
      for (const auto& [key, value] : options) {
        text += (text.empty() ? "" : ",") + key + "=" + value;
      }
      fields.push_back({"options", text});
    }
    kernel.log(kArea, Direction::toPlatform, event::ui::openURL, std::move(fields));
    ui_.openedURLs_.push_back(url.absoluteString());
    // The answer is posted rather than given here, so the app's `openURL` call returns before its
    // completion runs. Without a completion nothing is posted.
    if (completion) {
      kernel.loop().post(ui_.forApp([&kernel, completion] {
        kernel.log(kArea, Direction::toApp, event::ui::openURLCompletion, {{"success", "true"}});
        completion(true);
      }));
    }
  }

 private:
  Interface& ui_;
};

// A window handed to the app, which may hold it longer than the interface or the process lasts.
// `ui_` is a plain reference, so code that follows it must check `live()` first; the plain getters
// use only the window's own members. Changes take effect at once, while loading the root's view
// waits for a display task: `requestDisplay` posts it and `display` carries it out.
class Interface::SimWindow final : public platform::Window {
 public:
  // The flags are shared, so they can still be read after their owners are gone. `appProcess_`
  // belongs to the process running now; a later launch does not bring this window back to life.
  SimWindow(Interface& ui, platform::Rect frame)
      : ui_(ui),
        uiLife_(ui.lifetime_.flag()),
        appProcess_(ui.kernel_.appProcess()),
        frame_(frame) {}

  // Takes part while the interface and the process that made it live.
  bool live() const { return uiLife_->alive() && appProcess_->alive(); }

  platform::Rect frame() const override { return frame_; }

  void setRootViewController(std::shared_ptr<platform::ViewController> controller) override {
    if (!live()) {
      return;
    }
    Kernel& kernel = ui_.kernel_;
    kernel.requireMainThread(kArea, event::ui::setRootViewController);
    kernel.log(kArea, Direction::toPlatform, event::ui::setRootViewController,
               {{"controller", controller ? className(*controller) : "none"}});
    // Must come before the two calls below, which both read `root_`. With a null controller the
    // first takes the old view out of the window and the second does nothing.
    root_ = std::move(controller);
    ui_.attachRootView(*this);
    requestDisplay();
  }

  std::shared_ptr<platform::ViewController> rootViewController() const override { return root_; }

  void setOverrideUserInterfaceStyle(platform::UserInterfaceStyle style) override {
    if (!live()) {
      return;
    }
    ui_.kernel_.requireMainThread(kArea, event::ui::setOverrideUserInterfaceStyle);
    ui_.kernel_.log(kArea, Direction::toPlatform, event::ui::setOverrideUserInterfaceStyle,
                    {{"style", text::style(style)}});
    style_ = style;
  }

  platform::UserInterfaceStyle overrideUserInterfaceStyle() const override { return style_; }

  void makeKeyAndVisible() override {
    if (!live()) {
      return;
    }
    ui_.kernel_.requireMainThread(kArea, event::ui::makeKeyAndVisible);
    ui_.kernel_.log(kArea, Direction::toPlatform, event::ui::makeKeyAndVisible);
    // Both `hidden_` and `keyWindow_` have to be set before the calls below: a hidden window gets
    // no view attached, and a window that is not key is not displayed. A former key window keeps
    // its `hidden_` value but no longer passes `canDisplay`.
    hidden_ = false;
    // `shared_from_this` needs a window owned by a `shared_ptr`, as `makeWindow` creates it.
    // `keyWindow_` is weak and does not keep the window alive.
    ui_.keyWindow_ = std::static_pointer_cast<SimWindow>(shared_from_this());
    ui_.attachRootView(*this);
    requestDisplay();
  }

  bool isKeyWindow() const override { return live() && ui_.keyWindow_.lock().get() == this; }
  bool isHidden() const override { return hidden_; }

  // Displaying happens in a task of its own, never inside a call the app is making, and only for
  // the key window of an app in the foreground: a background launch shows nothing.
  void requestDisplay() {
    // At most one display task is pending for a window. A request that cannot be met now is
    // dropped, not queued; a new root, `makeKeyAndVisible` or the return to the foreground asks
    // again.
    if (displayPending_ || !canDisplay()) {
      return;
    }
    displayPending_ = true;
    // The task holds the window weakly, so a pending display does not prolong its life.
    ui_.kernel_.loop().post(safeTask(appProcess_, [weak = weak_from_this()] {
      if (auto window = std::static_pointer_cast<SimWindow>(weak.lock())) {
        window->display();
      }
    }));
  }

 private:
  friend class Interface;

  bool canDisplay() const {
    // `live()` stands first because the later conditions reach through `ui_`.
    return live() && !hidden_ && root_ && isKeyWindow() &&
           ui_.kernel_.processes().current().state() == AppState::foreground;
  }

  void display() {
    // Cleared before anything else, so that changes the app makes while its view loads can request
    // another display.
    displayPending_ = false;
    // Checked again because the app may have gone to the background, or changed its root or key
    // window, since the task was posted.
    if (!canDisplay()) {
      return;
    }
    // This copy keeps the controller alive if the app replaces the root while the view loads.
    auto root = root_;
    Kernel& kernel = ui_.kernel_;
    const std::string name = className(*root);
    kernel.log(kArea, Direction::world, event::ui::windowShowsRootView, {{"controller", name}});
    if (!root->isViewLoaded()) {
      kernel.log(kArea, Direction::toApp, event::ui::loadView, {{"controller", name}});
      root->loadViewIfNeeded();
    }
    // Loading the view may have ended the app's process.
    if (live()) {
      // Works from `root_`, not from the local copy, so a root replaced during loading is the one
      // whose view is attached.
      ui_.attachRootView(*this);
    }
  }

  Interface& ui_;
  std::shared_ptr<const SafetyFlag> uiLife_;
  std::shared_ptr<const SafetyFlag> appProcess_;
  platform::Rect frame_;
  std::shared_ptr<platform::ViewController> root_;
  platform::UserInterfaceStyle style_ = platform::UserInterfaceStyle::unspecified;
  // A new window is hidden until `makeKeyAndVisible`; nothing here hides it again.
  bool hidden_ = true;
  bool displayPending_ = false;
  // The view the window holds now, so that it can be taken out when the root's view changes.
  std::weak_ptr<platform::View> shown_;
};

Interface::Interface(Kernel& kernel, platform::Rect screenBounds)
    : kernel_(kernel),
      screen_(std::make_unique<SimScreen>(screenBounds)),
      application_(std::make_unique<SimApplication>(*this)) {
  auto& topics = kernel_.topics();
  processEnded_ = topics.processEnded.subscribe(
      [this](const topics::ProcessEnded& ended) {
        // Only the end of the current process clears the interface's state.
        if (ended.current) {
          appTerminated();
        }
      },
      topics::ProcessEndOrder::interface);
  processForeground_ = topics.processForeground.subscribe(
      [this](const topics::ProcessForeground&) { appDidEnterForeground(); });
}

// The subscriptions capture `this` and so must go before the members do. The kernel has to outlive
// the interface, since it is used here.
Interface::~Interface() {
  kernel_.topics().processEnded.unsubscribe(processEnded_);
  kernel_.topics().processForeground.unsubscribe(processForeground_);
  appTerminated();
}

const platform::Screen& Interface::screen() const {
  return *screen_;
}

platform::Application& Interface::application() {
  return *application_;
}

std::shared_ptr<platform::Window> Interface::makeWindow(platform::Rect frame) {
  kernel_.requireMainThread(kArea, event::ui::makeWindow);
  kernel_.log(kArea, Direction::toPlatform, event::ui::makeWindow, {{"frame", text::rect(frame)}});
  // The list holds weak pointers, as the window belongs to whoever asked for it. Entries of
  // destroyed windows are swept out here so that the list does not keep growing.
  std::erase_if(windows_, [](const std::weak_ptr<SimWindow>& w) { return w.expired(); });
  auto window = std::make_shared<SimWindow>(*this, frame);
  windows_.push_back(window);
  return window;
}

std::shared_ptr<platform::View> Interface::makeView(platform::Rect frame) {
  kernel_.requireMainThread(kArea, event::ui::makeView);
  kernel_.log(kArea, Direction::toPlatform, event::ui::makeView, {{"frame", text::rect(frame)}});
  return std::make_shared<platform::View>();
}

// Runs its checks in order and stops at the first that fails. A refusal is logged, changes nothing
// and leaves `completion` uncalled. The unnamed bool has no effect.
void Interface::present(platform::ViewController& presenter,
                        std::shared_ptr<platform::ViewController> controller, bool,
                        std::function<void()> completion) {
  kernel_.requireMainThread(kArea, event::ui::present);
  const std::string name = controller ? className(*controller) : "none";
  // The platform declines these with a warning and carries on; the app is not punished.
  auto refuse = [&](std::string why) {
    kernel_.log(kArea, Direction::toPlatform, event::ui::presentRefused,
                {{"controller", name}, {"presenter", className(presenter)}, {"why", why}});
  };
  if (!controller) {
    refuse("there is nothing to present");
    return;
  }
  // A presenter shows one controller at a time: a second alert from the same presenter is refused
  // until the first has been closed.
  if (auto presented = presenter.presentedViewController()) {
    refuse("it is already presenting " + className(*presented));
    return;
  }
  auto view = presenter.viewIfLoaded();
  if (!view) {
    refuse("its view is not loaded");
    return;
  }
  // A root controller's view gets its window through `attachRootView`, so presenting from a root
  // works only once its window is visible and its view is loaded.
  if (!view->window()) {
    refuse("its view is not in a window");
    return;
  }

  // An alert is logged with its texts and button titles and remembered for `tapAlertButton`. Other
  // controllers are recorded on the presenter alone.
  if (auto alert = std::dynamic_pointer_cast<platform::AlertController>(controller)) {
    TraceFields fields;
    if (alert->alertTitle()) {
      fields.push_back({"title", *alert->alertTitle()});
    }
    if (alert->message()) {
      fields.push_back({"message", *alert->message()});
    }
    std::string buttons;
    for (const auto& action : alert->actions()) {
      buttons += (buttons.empty() ? "" : ", ") + action.title;
    }
    fields.push_back({"buttons", buttons});
    kernel_.log(kArea, Direction::toPlatform, event::ui::presentAlert, std::move(fields));
    // The alert is held strongly and its presenter weakly. An alert shown by another presenter
    // replaces this one as the target of taps.
    alert_ = alert;
    presenter_ = presenter.weak_from_this();
  } else {
    kernel_.log(kArea, Direction::toPlatform, event::ui::present, {{"controller", name}});
  }
  // Set before the completion is posted, so the app finds the controller presented when the
  // completion runs.
  presenter.setPresentedViewController(controller);
  if (completion) {
    kernel_.loop().post(forApp([this, completion = std::move(completion)] {
      kernel_.log(kArea, Direction::toApp, event::ui::presentCompletion);
      completion();
    }));
  }
}

void Interface::viewControllerDidSetView(platform::ViewController& controller) {
  kernel_.requireMainThread(kArea, event::ui::setView);
  // Also shows a view the app loads by itself, before any window displays it.
  auto view = controller.viewIfLoaded();
  const char* kind = !view                                                ? "none"
                     : dynamic_cast<const platform::WebView*>(view.get()) ? "web view"
                                                                          : "plain view";
  kernel_.log(kArea, Direction::toPlatform, event::ui::setView,
              {{"controller", className(controller)}, {"view", kind}});
  // Attaches the new view at once where the controller is the root of a visible window. Windows
  // left over from an ended process are passed over by `live()`.
  for (const auto& weak : windows_) {
    auto window = weak.lock();
    if (window && window->live() && window->root_.get() == &controller && !window->hidden_) {
      attachRootView(*window);
    }
  }
}

// Brings the window's content in line with its root: the view is the root's if already loaded, or
// none for a hidden or rootless window. It never loads a view itself.
void Interface::attachRootView(SimWindow& window) {
  auto view = window.root_ && !window.hidden_ ? window.root_->viewIfLoaded() : nullptr;
  auto old = window.shown_.lock();
  // The old view is taken out only while it still sits in this window. If the app has since moved
  // it to another one, that placement stays.
  if (old && old != view && old->window().get() == &window) {
    old->moveToWindow({});
  }
  if (view) {
    view->moveToWindow(window.weak_from_this());
  }
  window.shown_ = view;
}

// Makes up for requests dropped in the background: a window made key during a background launch
// gets its display here.
void Interface::appDidEnterForeground() {
  if (auto window = keyWindow_.lock()) {
    window->requestDisplay();
  }
}

std::shared_ptr<platform::Window> Interface::keyWindow() const {
  return keyWindow_.lock();
}

std::shared_ptr<platform::AlertController> Interface::visibleAlert() const {
  return alert_;
}

// Returns true once a button with this title was found, even if it has no handler. The tap is
// logged in each case, with the reason when it fails.
bool Interface::tapAlertButton(const std::string& title) {
  const std::string tap = event::ui::userTaps(title);
  if (!alert_) {
    kernel_.log(kArea, Direction::world, tap, {{"result", "no alert is shown"}});
    return false;
  }
  const auto& actions = alert_->actions();
  // Titles must match exactly, and the first of several equal ones is taken.
  const auto found = std::find_if(actions.begin(), actions.end(),
                                  [&](const platform::AlertAction& a) { return a.title == title; });
  if (found == actions.end()) {
    kernel_.log(kArea, Direction::world, tap, {{"result", "the alert has no such button"}});
    return false;
  }
  kernel_.log(kArea, Direction::world, tap);
  // Copied because `found` points into the alert, which may be destroyed by the reset below.
  const platform::AlertAction action = *found;
  // The alert closes first; its handler runs afterwards, in a task of its own.
  if (auto presenter = presenter_.lock();
      presenter && presenter->presentedViewController() == alert_) {
    // Reached only if the presenter still shows this very alert; anything it has presented since
    // is left in place.
    presenter->setPresentedViewController(nullptr);
  }
  // Cleared before the handler is posted, so that the handler can present a new alert without it
  // being refused or wiped out here.
  alert_.reset();
  presenter_.reset();
  if (action.handler) {
    kernel_.loop().post(forApp([this, action] {
      kernel_.log(kArea, Direction::toApp, event::ui::alertAction, {{"title", action.title}});
      action.handler(action);
    }));
  }
  return true;
}

// Called when the current process ends and again from the destructor; clearing what is already
// empty does no harm. It only lets go of references: a window the app still holds remains an
// object. `openedURLs_` is kept.
void Interface::appTerminated() {
  // The process's windows have stopped taking part already: its flag went down first.
  windows_.clear();
  keyWindow_.reset();
  alert_.reset();
  presenter_.reset();
}

}  // namespace velto::sim
