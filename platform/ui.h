// The user interface: screen, window, views, view controllers, alerts and the application object.
//
// Threads: everything here is main-thread only, and so are its callbacks (loading a view, an
// alert's handler, a completion). Callbacks are tasks of their own, never inside the app's call,
// and stop once the app's process ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation.h"

namespace velto::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

enum class UserInterfaceStyle : int { unspecified = 0, light = 1, dark = 2 };

class Window;

// A view. The window system records which window it is in. Main thread only.
class View {
 public:
  virtual ~View() = default;
  std::shared_ptr<Window> window() const { return window_.lock(); }
  // Called by the window system when the view enters or leaves a window.
  void moveToWindow(std::weak_ptr<Window> window) { window_ = std::move(window); }

 private:
  std::weak_ptr<Window> window_;
};

// The device's screen. Main thread only.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual Rect bounds() const = 0;
};

class NavigationController;

// The base of every view controller. It holds the view, loading it through `loadView` when first
// needed, and forwards presentation to the window system. Main thread only: the window system
// calls `loadView` and `viewDidDisappear` there, from a task of its own.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // Makes the view. The base makes a plain, empty view.
  virtual void loadView();
  virtual void viewDidDisappear(bool animated);

  // Runs `loadView` when there is no view yet; does nothing otherwise. This and `view` are the
  // one place the platform runs app code inside a call: the controller's own `loadView`.
  void loadViewIfNeeded();
  // The view, loaded first if needed.
  std::shared_ptr<View> view();
  std::shared_ptr<View> viewIfLoaded() const { return view_; }
  bool isViewLoaded() const { return view_ != nullptr; }
  // Absent drops the view; `loadView` runs again when it is next needed.
  void setView(std::shared_ptr<View> view);

  void setTitle(std::string title) { title_ = std::move(title); }
  const std::optional<std::string>& title() const { return title_; }
  void setOverrideUserInterfaceStyle(UserInterfaceStyle style) { style_ = style; }
  UserInterfaceStyle overrideUserInterfaceStyle() const { return style_; }

  bool isMovingFromParentViewController() const { return movingFromParent_; }
  std::shared_ptr<NavigationController> navigationController() const {
    return navigationController_.lock();
  }

  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  // The completion, if any, runs later on the main thread.
  void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion);

  // Containment state, set by the window system and by containers.
  void setMovingFromParentViewController(bool moving) { movingFromParent_ = moving; }
  void setNavigationController(std::weak_ptr<NavigationController> controller) {
    navigationController_ = std::move(controller);
  }
  // Called by the window system when a presented controller is shown or closed.
  void setPresentedViewController(std::shared_ptr<ViewController> controller) {
    presented_ = std::move(controller);
  }

 private:
  std::shared_ptr<View> view_;
  std::optional<std::string> title_;
  UserInterfaceStyle style_ = UserInterfaceStyle::unspecified;
  bool movingFromParent_ = false;
  std::weak_ptr<NavigationController> navigationController_;
  std::shared_ptr<ViewController> presented_;
};

class NavigationController : public ViewController {
 public:
  bool isBeingDismissed() const { return beingDismissed_; }
  void setBeingDismissed(bool value) { beingDismissed_ = value; }

 private:
  bool beingDismissed_ = false;
};

enum class AlertControllerStyle : int { actionSheet = 0, alert = 1 };
enum class AlertActionStyle : int { defaultStyle = 0, cancel = 1, destructive = 2 };

struct AlertAction {
  std::string title;
  AlertActionStyle style = AlertActionStyle::defaultStyle;
  // Runs on the main thread after a tap has closed the alert. May be empty.
  std::function<void(const AlertAction&)> handler;

  static AlertAction actionWithTitle(std::string title, AlertActionStyle style,
                                     std::function<void(const AlertAction&)> handler) {
    return AlertAction{std::move(title), style, std::move(handler)};
  }
};

class AlertController : public ViewController {
 public:
  static std::shared_ptr<AlertController> alertControllerWithTitle(
      std::optional<std::string> title, std::optional<std::string> message,
      AlertControllerStyle style);

  void addAction(AlertAction action) { actions_.push_back(std::move(action)); }

  const std::optional<std::string>& alertTitle() const { return alertTitle_; }
  const std::optional<std::string>& message() const { return message_; }
  AlertControllerStyle preferredStyle() const { return style_; }
  const std::vector<AlertAction>& actions() const { return actions_; }

 private:
  std::optional<std::string> alertTitle_;
  std::optional<std::string> message_;
  AlertControllerStyle style_ = AlertControllerStyle::alert;
  std::vector<AlertAction> actions_;
};

// A window, made by `System::makeWindow`. Main thread only; it shows its root view controller's
// view in a task of its own, once it is the key window of an app in the foreground.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  virtual Rect frame() const = 0;
  virtual void setRootViewController(std::shared_ptr<ViewController> controller) = 0;
  virtual std::shared_ptr<ViewController> rootViewController() const = 0;
  virtual void setOverrideUserInterfaceStyle(UserInterfaceStyle style) = 0;
  virtual UserInterfaceStyle overrideUserInterfaceStyle() const = 0;
  virtual void makeKeyAndVisible() = 0;
  virtual bool isKeyWindow() const = 0;
  virtual bool isHidden() const = 0;
};

using OpenURLOptions = std::map<std::string, std::string>;

// The running application, `System::sharedApplication`. Main thread only.
class Application {
 public:
  virtual ~Application() = default;
  // Hands the URL to the system to open outside the app. The completion may be empty; it runs
  // later on the main thread.
  virtual void openURL(const URL& url, const OpenURLOptions& options,
                       std::function<void(bool)> completion) = 0;
};

using LaunchOptions = JSONObject;

// The app's delegate. The platform calls it on the main thread, once a process launches.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool didFinishLaunchingWithOptions(Application& application,
                                             const LaunchOptions& options) = 0;
};

// What the app tells the platform about itself at its entry. A phone reads these facts from the
// app's package; a simulated phone needs them to stand in for the service's pages and the
// installed bundle.
struct AppProfile {
  std::string serviceHost;         // the host whose pages talk to the app
  std::string secondTrustedHost;   // the other host the web view may show (sign-in)
  std::string homePath;            // the service's web app on its host, such as "/app"
  std::string messageChannelName;  // the name of the page's message handler
  std::string bundleIdentifier;    // the app's own bundle identifier
  // The bundle's information key whose text "development" puts the app's push tokens in the push
  // service's sandbox environment (otherwise: production).
  std::string pushEnvironmentKey;
};

// The process entry hands control to the platform's main loop, which creates the application
// delegate with `makeDelegate` once launching starts and returns only when the process ends. The
// thread that calls it is the main thread from then on.
int applicationMain(int argc, char** argv, const AppProfile& profile,
                    std::function<std::shared_ptr<ApplicationDelegate>()> makeDelegate);

}  // namespace velto::platform
