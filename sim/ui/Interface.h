// The user interface on the simulated phone: screen, windows, view loading, alerts and URLs handed
// to the system.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "sim/foundation/Lifetime.h"

namespace velto::sim {

class Kernel;

class Interface {
 public:
  Interface(Kernel& kernel, platform::Rect screenBounds);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // For `System`.
  const platform::Screen& screen() const;
  platform::Application& application();
  std::shared_ptr<platform::Window> makeWindow(platform::Rect frame);
  std::shared_ptr<platform::View> makeView(platform::Rect frame);
  void present(platform::ViewController& presenter,
               std::shared_ptr<platform::ViewController> controller, bool animated,
               std::function<void()> completion);
  void viewControllerDidSetView(platform::ViewController& controller);

  // The app came to the foreground (the interface hears it from the kernel): the key window is
  // displayed, which loads its root view controller's view if needed (in a task of its own, as on
  // the real platform).
  void appDidEnterForeground();

  std::shared_ptr<platform::Window> keyWindow() const;
  // The alert on screen, if any.
  std::shared_ptr<platform::AlertController> visibleAlert() const;
  // Taps a button of the visible alert: the alert closes, then its handler runs. False when no
  // alert is shown or it has no such button.
  bool tapAlertButton(const std::string& title);
  // URLs the app handed to the system, in order.
  const std::vector<std::string>& openedURLs() const { return openedURLs_; }

  // The app process ended (the interface hears it from the kernel): its windows are gone.
  void appTerminated();

  class SimWindow;
  class SimApplication;

 private:
  friend class SimWindow;
  friend class SimApplication;
  void attachRootView(SimWindow& window);

  Kernel& kernel_;
  std::size_t processEnded_ = 0;  // the subscriptions
  std::size_t processForeground_ = 0;
  std::unique_ptr<platform::Screen> screen_;
  std::unique_ptr<SimApplication> application_;
  std::vector<std::weak_ptr<SimWindow>> windows_;
  std::weak_ptr<SimWindow> keyWindow_;
  std::weak_ptr<platform::ViewController> presenter_;
  std::shared_ptr<platform::AlertController> alert_;
  std::vector<std::string> openedURLs_;

  // `task`, dropped once the interface, or the app process it was made in, is gone.
  template <class Task>
  auto forApp(Task task) const;
  // Last, so that it goes first.
  Lifetime lifetime_;
};

}  // namespace velto::sim
