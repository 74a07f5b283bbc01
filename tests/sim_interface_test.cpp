// The simulated window system: view loading at display, alerts, URLs handed to the system.
#include "sim/ui/Interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/system.h"
#include "sim/Device.h"
#include "support/TraceQuery.h"
#include "support/fakes/ui.h"

namespace velto::sim {
namespace {

namespace p = velto::platform;
using testing::FakeApp;
using testing::TraceQuery;

// Tells how often the window system asked for the view, which isViewLoaded alone cannot: it looks
// the same after one load or several.
class CountingController : public p::ViewController {
 public:
  void loadView() override {
    ++loads;
    // The base class makes the actual view; without this call the count would rise but there would
    // be no view to put in the window.
    ViewController::loadView();
  }
  int loads = 0;
};

// What the app builds at launch, as an app's launch does: the one window around a counting root
// controller.
struct Launched {
  std::shared_ptr<CountingController> root = std::make_shared<CountingController>();
  std::shared_ptr<p::Window> window;
  // Taken at the end of the launch, before control returns to the system, so it catches a view
  // loaded synchronously by makeKeyAndVisible.
  bool loadedDuringLaunch = false;

  // The root controller is set before the window is shown, so the window has something to display
  // when its turn comes.
  void build() {
    auto& system = p::System::current();
    window = system.makeWindow(system.mainScreen().bounds());
    window->setRootViewController(root);
    window->setOverrideUserInterfaceStyle(p::UserInterfaceStyle::dark);
    window->makeKeyAndVisible();
    loadedDuringLaunch = root->isViewLoaded();
  }
};

class InterfaceTest : public ::testing::Test {
 protected:
  // Runs while the fixture is still being constructed, as the initializer of `device`. The factory
  // captures `this` but touches `app` only when a process is launched.
  DeviceOptions options() {
    DeviceOptions o;
    o.screenBounds = p::Rect{0, 0, 320, 640};
    // Each launch builds a new Launched and points `app` at it, so after a relaunch the fixture
    // sees the new process's objects.
    o.makeAppDelegate = [this] {
      // The process owns what its app built; the test only watches it.
      auto launched = std::make_shared<Launched>();
      app = launched;
      return std::make_shared<FakeApp>([launched](FakeApp& self) { self.keep(launched)->build(); });
    };
    return o;
  }

  // Looks through the whole trace so far, so a line left by an earlier step of the same test
  // satisfies it too.
  bool traced(const std::string& text) const { return TraceQuery(device.trace()).has({text}); }

  std::shared_ptr<p::AlertController> retryAlert(std::function<void()> onTap = {}) {
    auto alert = p::AlertController::alertControllerWithTitle(
        "Couldn’t open", "Check your connection.", p::AlertControllerStyle::alert);
    alert->addAction(p::AlertAction::actionWithTitle("Try again", p::AlertActionStyle::defaultStyle,
                                                     [onTap](const p::AlertAction&) {
                                                       // Tests that are not interested in the tap pass no
                                                       // handler, and calling an empty std::function would
                                                       // throw.
                                                       if (onTap) {
                                                         onTap();
                                                       }
                                                     }));
    return alert;
  }

  // A foreground launch, displayed.
  std::shared_ptr<Launched> launched() {
    // Opening the app only schedules the display. Running the queued tasks loads the root view and
    // puts it in the window, and an alert needs both before it can be presented.
    device.openApp();
    device.runUntilIdle();
    // The result is a strong reference: while a test holds it, the window and controller outlive
    // their process.
    return app.lock();
  }

  // Declared before the device, so it already exists when the factory is made and is still there
  // when the device is destroyed.
  std::weak_ptr<Launched> app;
  Device device{options()};
  Interface& ui = device.interface();
};

TEST_F(InterfaceTest, ForegroundLaunchLoadsTheRootViewInALaterTask) {
  device.openApp();
  auto launchedApp = app.lock();
  ASSERT_TRUE(launchedApp);
  auto& root = *launchedApp->root;

  EXPECT_FALSE(launchedApp->loadedDuringLaunch);
  // openApp has returned but no queued task has run yet. The window is already key and visible at
  // this point; just its view is still to come.
  EXPECT_FALSE(root.isViewLoaded()) << "loaded inside the app's own call";
  EXPECT_EQ(ui.keyWindow(), launchedApp->window);
  EXPECT_FALSE(launchedApp->window->isHidden());
  EXPECT_EQ(launchedApp->window->frame(), (p::Rect{0, 0, 320, 640}));
  EXPECT_EQ(launchedApp->window->overrideUserInterfaceStyle(), p::UserInterfaceStyle::dark);
  EXPECT_TRUE(traced("makeWindow  frame=0,0,320,640"));
  EXPECT_TRUE(traced("setRootViewController  controller=CountingController"));
  EXPECT_TRUE(traced("setOverrideUserInterfaceStyle  style=dark(2)"));

  device.runUntilIdle();
  EXPECT_EQ(root.loads, 1);
  ASSERT_TRUE(root.viewIfLoaded());
  // Loading alone is not enough: the view must also be attached to the window, which is what
  // presenting checks.
  EXPECT_EQ(root.viewIfLoaded()->window(), launchedApp->window);
  EXPECT_TRUE(traced("window shows its root view  controller=CountingController"));

  // Opening an app already in front shows nothing new and loads nothing again.
  device.openApp();
  device.runUntilIdle();
  EXPECT_EQ(root.loads, 1);
  EXPECT_EQ(device.trace().violations(), 0u);
}

// A window made visible in the background is not displayed, so it does not pull in its root view.
// Loading then falls to the app or to the first time it comes forward.
TEST_F(InterfaceTest, BackgroundLaunchLoadsTheViewOnlyWhenNeeded) {
  device.launchInBackground();
  device.runUntilIdle();
  auto launchedApp = app.lock();
  ASSERT_TRUE(launchedApp);
  auto& root = *launchedApp->root;
  EXPECT_EQ(root.loads, 0);
  EXPECT_FALSE(traced("window shows its root view"));

  // The app loads the view itself (as for a pushed call): it is in the window all the same.
  root.loadViewIfNeeded();
  EXPECT_EQ(root.loads, 1);
  // Kept so that the old view can still be asked for its window after it has been replaced.
  auto first = root.viewIfLoaded();
  // The controller is the window's root, so its view joins the window as soon as it is loaded,
  // even though nothing has been displayed yet.
  EXPECT_EQ(first->window(), launchedApp->window);

  // Coming forward displays the window without loading again.
  device.openApp();
  device.runUntilIdle();
  EXPECT_EQ(root.loads, 1);
  EXPECT_TRUE(traced("window shows its root view"));

  // A replaced view takes the old one's place; a dropped one leaves the window.
  auto second = p::System::current().makeView(p::Rect{});
  root.setView(second);
  EXPECT_FALSE(first->window());
  EXPECT_EQ(second->window(), launchedApp->window);
  root.setView(nullptr);
  EXPECT_FALSE(second->window());
  EXPECT_EQ(device.trace().violations(), 0u);
}

TEST_F(InterfaceTest, AnAlertIsShownOnceAndATapClosesItBeforeItsHandlerRuns) {
  auto launchedApp = launched();
  auto& root = *launchedApp->root;
  bool closedWhenHandled = false;
  int handled = 0;
  // The handler records what it sees at the moment it runs. Checking afterwards could not tell
  // whether the alert closed before the handler or after it.
  auto alert = retryAlert([&] {
    ++handled;
    closedWhenHandled = root.presentedViewController() == nullptr && !ui.visibleAlert();
  });
  bool presented = false;
  root.presentViewController(alert, true, [&] { presented = true; });

  // The alert is up as soon as the call returns, while the completion waits for a later task.
  EXPECT_EQ(ui.visibleAlert(), alert);
  EXPECT_EQ(root.presentedViewController(), alert);
  EXPECT_FALSE(presented) << "completion ran inside the app's call";
  EXPECT_TRUE(
      traced("present alert  title=\"Couldn’t open\"  message=\"Check your connection.\"  "
             "buttons=\"Try again\""));
  device.runUntilIdle();
  EXPECT_TRUE(presented);

  // A second alert while one is shown is declined.
  auto second = retryAlert();
  root.presentViewController(second, true, {});
  EXPECT_EQ(ui.visibleAlert(), alert);
  EXPECT_TRUE(traced("present refused"));

  // A title the alert does not have is rejected and leaves the alert open.
  EXPECT_FALSE(ui.tapAlertButton("Cancel"));
  EXPECT_EQ(ui.visibleAlert(), alert);
  EXPECT_TRUE(ui.tapAlertButton("Try again"));
  EXPECT_TRUE(traced("user taps \"Try again\""));
  // The tap itself closes the alert; its handler is still queued and runs in the next step.
  EXPECT_FALSE(ui.visibleAlert());
  EXPECT_FALSE(root.presentedViewController());
  device.runUntilIdle();
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(closedWhenHandled);
  EXPECT_FALSE(ui.tapAlertButton("Try again")) << "no alert is left to tap";

  // Closed, the presenter may show the next one.
  root.presentViewController(second, true, {});
  // The alert refused earlier can be presented now: a refusal leaves no mark on it.
  EXPECT_EQ(ui.visibleAlert(), second);
  EXPECT_EQ(device.trace().violations(), 0u);
}

TEST_F(InterfaceTest, PresentingIsDeclinedFromAViewOffScreen) {
  auto launchedApp = launched();
  struct Case {
    const char* what;
    std::function<std::shared_ptr<p::ViewController>()> presenter;
    const char* why;
  };
  // Presenters are built inside the loop, not with the table, because the last one changes the
  // shared root controller. Each expected reason differs, so one left in the trace by an earlier
  // case cannot satisfy a later one.
  const Case cases[] = {
      {"view not loaded", [] { return std::make_shared<CountingController>(); },
       "its view is not loaded"},
      {"loaded but in no window",
       [] {
         auto c = std::make_shared<CountingController>();
         // This controller has a view but is no window's root, so the load attaches it to nothing.
         c->loadViewIfNeeded();
         return c;
       },
       "its view is not in a window"},
      {"already presenting",
       [&] {
         // Set directly, so the controller counts as presenting while no alert is on screen. The
         // check that no alert is visible then still means something.
         launchedApp->root->setPresentedViewController(std::make_shared<p::ViewController>());
         return launchedApp->root;
       },
       "it is already presenting ViewController"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto presenter = c.presenter();
    bool completed = false;
    presenter->presentViewController(retryAlert(), false, [&] { completed = true; });
    device.runUntilIdle();
    EXPECT_FALSE(ui.visibleAlert());
    // A refused presentation drops the completion as well, so an app cannot rely on it to learn
    // that the alert was shown.
    EXPECT_FALSE(completed);
    EXPECT_TRUE(traced(std::string("why=\"") + c.why + "\""));
  }
  EXPECT_EQ(device.trace().violations(), 0u) << "a declined presentation is no broken rule";
}

TEST_F(InterfaceTest, BackgroundLaunchCannotPresentUntilTheViewIsLoaded) {
  device.launchInBackground();
  auto launchedApp = app.lock();
  auto& root = *launchedApp->root;
  // The window exists and is key, yet its root view is not loaded, so the alert is refused. After
  // the load below, the same request succeeds without the app coming forward.
  root.presentViewController(retryAlert(), false, {});
  EXPECT_FALSE(ui.visibleAlert());

  root.loadViewIfNeeded();
  root.presentViewController(retryAlert(), false, {});
  EXPECT_TRUE(ui.visibleAlert());
}

TEST_F(InterfaceTest, OpenURLIsRecordedAndAnsweredLater) {
  launched();
  auto& application = p::System::current().sharedApplication();
  // Empty until the completion runs, which keeps "not answered yet" apart from an answer of false.
  std::optional<bool> answer;
  application.openURL(*p::URL::fromString("https://elsewhere.example/a?b=1"), {},
                      [&](bool ok) { answer = ok; });
  // No completion is given here; the URL is recorded all the same.
  application.openURL(*p::URL::fromString("tel:123"), {}, {});
  EXPECT_EQ(ui.openedURLs(),
            (std::vector<std::string>{"https://elsewhere.example/a?b=1", "tel:123"}));
  EXPECT_FALSE(answer);
  device.runUntilIdle();
  EXPECT_EQ(answer, true);
  EXPECT_TRUE(traced("openURL  url=\"https://elsewhere.example/a?b=1\""));
}

TEST_F(InterfaceTest, TerminationDropsWindowsAlertAndQueuedCallbacks) {
  auto launchedApp = launched();
  int handled = 0;
  launchedApp->root->presentViewController(retryAlert([&] { ++handled; }), false, {});
  // The tap queues the handler and frees the presenter for the next alert. No task is run before
  // termination, so the process ends with one handler pending and one alert showing.
  ASSERT_TRUE(ui.tapAlertButton("Try again"));
  launchedApp->root->presentViewController(retryAlert(), false, {});
  ASSERT_TRUE(ui.visibleAlert());
  // The test's own strong reference has to go, or it would keep the window alive after the process
  // that owned it.
  launchedApp.reset();

  device.terminateApp("test");
  // Gives a handler that survived the termination its chance to run, so the zero below is a real
  // result.
  device.runUntilIdle();
  EXPECT_EQ(handled, 0) << "a handler ran after its process ended";
  EXPECT_FALSE(ui.keyWindow());
  EXPECT_FALSE(ui.visibleAlert());
  EXPECT_FALSE(ui.tapAlertButton("Try again"));

  // A new process gets a fresh window, displayed again.
  device.openApp();
  device.runUntilIdle();
  auto relaunched = app.lock();
  ASSERT_TRUE(relaunched);
  // The new process has its own controller, whose count starts from zero.
  EXPECT_EQ(relaunched->root->loads, 1);
  EXPECT_EQ(ui.keyWindow(), relaunched->window);
}

}  // namespace
}  // namespace velto::sim
