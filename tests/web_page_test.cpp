// The web container: its settings, the navigation policy, load failures and retry, the end of the
// web content process, and the teardown.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/AppHarness.h"

namespace velto::testing {
namespace {

// Drives the web container inside an app harness and checks what comes out: the policy's answers,
// the alerts, the shared sign-in and call state, and the recorded trace. The fixture opens the app
// before each of its tests; the one plain test makes its own harness because it needs an app whose
// view has not loaded. Some tests call the controller's callbacks directly, others act through the
// engine and let time pass. A mark taken before the action keeps earlier entries, such as those
// from opening and signing in, out of a later search of the trace.
class WebPageTest : public ::testing::Test {
 protected:
  void SetUp() override { app.open(); }

  // Posts a ring for the given call that expires 30 seconds from now, far beyond the one-second
  // waits here, so expiry does not end the call during a test. The format {:.0f} writes the
  // millisecond time as a whole number, without a fraction.
  void ring(const std::string& id) {
    app.post(
        fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", id, app.msFromNow(30s)));
    app.wait(1s);  // the system has answered the report
  }
  // Counts alerts from the given mark onwards; the default of 0 takes in the whole trace.
  std::size_t alertsShown(std::size_t from = 0) const { return app.count({"present alert"}, from); }

  AppHarness app;
};

TEST_F(WebPageTest, LoadViewBuildsTheDarkFullScreenWebViewAndLoadsHome) {
  auto controller = app.controller();
  auto web = app.state().web();
  ASSERT_TRUE(web);
  EXPECT_EQ(controller->viewIfLoaded(), web);
  EXPECT_EQ(controller->title(), "Velto Vavo");
  EXPECT_EQ(controller->overrideUserInterfaceStyle(), p::UserInterfaceStyle::dark);
  EXPECT_TRUE(web->configuration().allowsInlineMediaPlayback());
  EXPECT_EQ(web->configuration().mediaTypesRequiringUserActionForPlayback(),
            p::AudiovisualMediaTypeNone);
  // The channels are 8-bit values scaled to the 0 to 1 range, so 16 becomes about 0.063.
  const p::Color background{16.0 / 255.0, 19.0 / 255.0, 22.0 / 255.0, 1.0};
  EXPECT_EQ(web->scrollView().backgroundColor(), background);
  // The order matters: the message handler and the navigation delegate must be in place before the
  // load, or the first page could post to a missing channel and its navigation would go undecided.
  EXPECT_TRUE(app.inOrder({{"addScriptMessageHandler", "veltoTalk"},
                           {"setOpaque", "no"},
                           {"setTintColor", "0.510", "0.900", "0.920"},
                           {"setNavigationDelegate"},
                           {"loadRequest", kHome, "timeout=60"}}));
  ASSERT_TRUE(web->URL());
  EXPECT_EQ(web->URL()->absoluteString(), kHome);
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(WebPageTest, NavigationPolicyKeepsTheAppOnTrustedHttpsHosts) {
  using T = p::NavigationType;
  struct Case {
    std::optional<std::string> url;
    T type;
    // main and sub become a target frame with its main-frame flag true or false. window leaves the
    // target frame unset, which is how WebKit describes a link that asks for a new window.
    enum { main, sub, window } target;
    p::NavigationActionPolicy decision;
    bool openedOutside;
  };
  const auto allow = p::NavigationActionPolicy::allow;
  const auto cancel = p::NavigationActionPolicy::cancel;
  const std::string home = kHome;
  const std::string second = "https://" + kSecondHost + "/login";
  // Leaving the app takes a tapped link, plain https on the default port, another host, and a
  // target other than a subframe. So elsewhere.example/help opens outside from main or window, but
  // as a form submission, as another navigation type or in a subframe it is just cancelled. An
  // explicit :443 counts as the default port; :8443 is refused even on the service host and is not
  // handed outside.
  const Case cases[] = {
      {home, T::linkActivated, Case::main, allow, false},
      {second, T::linkActivated, Case::main, allow, false},
      {"https://" + kServiceHost + ":443/app", T::other, Case::main, allow, false},
      {"https://" + kServiceHost + ":8443/app", T::linkActivated, Case::main, cancel, false},
      {"https://elsewhere.example:8443/", T::linkActivated, Case::main, cancel, false},
      {"http://" + kServiceHost + "/app", T::linkActivated, Case::main, cancel, false},
      {"mailto:help@velto.example", T::linkActivated, Case::main, cancel, false},
      {"tel:+15550100", T::linkActivated, Case::main, cancel, false},
      {"about:blank", T::linkActivated, Case::main, cancel, false},
      {"data:text/html,hello", T::linkActivated, Case::main, cancel, false},
      {"https:///no-host", T::linkActivated, Case::main, cancel, false},
      {std::nullopt, T::linkActivated, Case::main, cancel, false},
      {"https://elsewhere.example/help", T::linkActivated, Case::main, cancel, true},
      {"https://elsewhere.example/help", T::linkActivated, Case::sub, cancel, false},
      {"https://elsewhere.example/help", T::linkActivated, Case::window, cancel, true},
      {second, T::linkActivated, Case::window, allow, false},
      {"https://elsewhere.example/help", T::formSubmitted, Case::main, cancel, false},
      {"https://elsewhere.example/help", T::other, Case::main, cancel, false},
      // Exact text: no case folding, no trailing-dot removal.
      {"https://APP.VELTO.EXAMPLE/app", T::linkActivated, Case::main, cancel, true},
      {"https://" + kServiceHost + "./app", T::linkActivated, Case::main, cancel, true},
  };
  auto controller = app.controller();
  auto& web = *app.state().web();
  for (const auto& c : cases) {
    // The target prints as its enum number: 0 main, 1 sub, 2 window.
    const auto label = c.url.value_or("(no URL)") + " target " + std::to_string(c.target);
    p::NavigationAction action;
    if (c.url) {
      action.request.url = p::URL::fromString(*c.url);
      // Stops at a URL that fails to parse; otherwise the row would quietly test the case without
      // a URL.
      ASSERT_TRUE(action.request.url) << label;
    }
    action.navigationType = c.type;
    if (c.target != Case::window) {
      action.targetFrame = p::FrameInfo{c.target == Case::main, {}};
    }
    // The list of opened URLs grows from row to row, so each row compares with the size just
    // before its own call.
    const auto opened = app.ui().openedURLs().size();
    // WebKit requires the decision handler to be called exactly once, so calls are counted as well
    // as the answer kept. The empty optional makes a missing answer differ from both allow and
    // cancel.
    int calls = 0;
    std::optional<p::NavigationActionPolicy> decision;
    controller->decidePolicyForNavigationAction(web, action, [&](p::NavigationActionPolicy d) {
      ++calls;
      decision = d;
    });
    EXPECT_EQ(calls, 1) << label;
    EXPECT_EQ(decision, c.decision) << label;
    // An assertion rather than an expectation, since back() below needs a non-empty list.
    ASSERT_EQ(app.ui().openedURLs().size(), opened + (c.openedOutside ? 1 : 0)) << label;
    if (c.openedOutside) {
      EXPECT_EQ(app.ui().openedURLs().back(), *c.url) << label;
    }
  }
}

TEST_F(WebPageTest, TappedLinksThroughTheEngine) {
  app.webEngine().tapLink("https://elsewhere.example/terms");
  app.webEngine().tapLink("https://" + kSecondHost + "/login");
  app.wait(1s);
  // The first link leaves the app and its navigation is cancelled, so the document that ends up
  // loaded comes from the second.
  EXPECT_EQ(app.ui().openedURLs(), std::vector<std::string>{"https://elsewhere.example/terms"});
  EXPECT_EQ(app.webEngine().currentDocumentURL(), "https://" + kSecondHost + "/login");
}

TEST_F(WebPageTest, EveryNavigationStartSignsThePageOut) {
  app.signIn();
  ASSERT_TRUE(app.state().authenticated());
  // The second host is one the policy allows, so this navigation really starts; a cancelled one
  // would not test the sign-out.
  app.webEngine().tapLink("https://" + kSecondHost + "/login");
  app.wait(1s);
  EXPECT_FALSE(app.state().authenticated());
}

TEST_F(WebPageTest, LoadFailuresOfTheURLDomainOfferARetryExceptCancelled) {
  struct Case {
    std::string domain;
    long code;
    bool offered;
  };
  // The domain decides first: -1009 is offered a retry in the URL domain and not in WebKit's.
  // Within the URL domain, -999 is the cancelled load, which gets no alert.
  const Case cases[] = {
      {std::string(p::URLErrorDomain), -1009, true},
      {std::string(p::URLErrorDomain), -1003, true},
      {std::string(p::URLErrorDomain), -1001, true},
      {std::string(p::URLErrorDomain), -1200, true},
      {std::string(p::URLErrorDomain), -999, false},
      {"WebKitErrorDomain", -1009, false},
      {"WebKitErrorDomain", 102, false},
  };
  auto controller = app.controller();
  for (const auto& c : cases) {
    controller->didFailProvisionalNavigation(*app.state().web(), 1, p::Error{c.domain, c.code, ""});
    app.device().runUntilIdle();
    EXPECT_EQ(app.ui().visibleAlert() != nullptr, c.offered) << c.domain << " " << c.code;
    // Dismisses the alert before the next row. Left up, it would make a following row that expects
    // none fail.
    if (app.ui().visibleAlert()) {
      ASSERT_TRUE(app.ui().tapAlertButton("Try again"));
      app.wait(1s);
    }
  }
}

TEST_F(WebPageTest, RetryAlertShowsOnceAndTryAgainReloadsHome) {
  app.webEngine().network().online = false;
  const auto before = app.mark();
  app.webEngine().tapLink("https://" + kSecondHost + "/login");
  app.wait(1s);
  auto alert = app.ui().visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Couldn\u2019t open Velto Vavo");
  EXPECT_EQ(alert->message(), "Check your connection and try again.");
  EXPECT_EQ(alert->preferredStyle(), p::AlertControllerStyle::alert);
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0].title, "Try again");
  EXPECT_EQ(alert->actions()[0].style, p::AlertActionStyle::defaultStyle);

  // A second failure while it is shown adds nothing.
  app.webEngine().tapLink("https://" + kSecondHost + "/login");
  app.wait(1s);
  // Two loads failed since the mark, yet one alert was presented.
  EXPECT_EQ(alertsShown(before), 1u);

  app.webEngine().network().online = true;
  const auto retry = app.mark();
  ASSERT_TRUE(app.ui().tapAlertButton("Try again"));
  app.wait(1s);
  EXPECT_FALSE(app.ui().visibleAlert());
  // Searching from the retry mark excludes the load of home made when the app opened. The failed
  // links pointed at the second host, so this also shows that the retry goes home and not to the
  // address that failed.
  EXPECT_TRUE(app.find({"loadRequest", kHome}, retry));
  EXPECT_EQ(app.webEngine().currentDocumentURL(), kHome);
}

TEST(RetryAlert, NotOfferedWhileTheViewIsNotLoaded) {
  AppHarness app;
  // A background launch leaves the controller without a loaded view, which the assertion below
  // confirms before the callbacks run.
  app.device().launchInBackground();
  app.wait(1s);
  auto controller = app.controller();
  ASSERT_FALSE(controller->isViewLoaded());
  // Any web view will do: the callbacks do not look at it.
  auto other = app.device().makeWebView({}, app.device().makeWebViewConfiguration());
  // This domain and code do bring up the alert when the view is loaded, so its absence here comes
  // from the view's state.
  controller->didFailProvisionalNavigation(*other, 1,
                                           p::Error{std::string(p::URLErrorDomain), -1009, ""});
  controller->webViewWebContentProcessDidTerminate(*other);
  app.wait(1s);
  EXPECT_FALSE(app.ui().visibleAlert());
  EXPECT_EQ(app.count({"present"}), 0u);
}

TEST_F(WebPageTest, ContentProcessEndWithoutACallOffersRetryAndSignsOut) {
  app.signIn();
  const auto before = app.mark();
  app.webEngine().terminateContentProcess();
  app.wait(1s);
  EXPECT_FALSE(app.state().authenticated());
  EXPECT_TRUE(app.ui().visibleAlert());
  // With no call in progress, the system gets no call report.
  EXPECT_EQ(app.count({"reportCall"}, before), 0u);
}

TEST_F(WebPageTest, ContentProcessEndWithACallEndsItAsFailedBeforeTheAlert) {
  app.signIn();
  ring(kCall);
  const auto before = app.mark();
  app.webEngine().terminateContentProcess();
  app.wait(1s);
  EXPECT_TRUE(app.inOrder(
      {{"webViewWebContentProcessDidTerminate"}, {kCall, "failed(1)"}, {"present alert"}}, before));
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());  // nothing is sent to the page
  EXPECT_FALSE(app.state().callID());
}

TEST_F(WebPageTest, TeardownWhenLeavingItsParentEndsTheCallAndDropsThePage) {
  app.signIn();
  ring(kCall);
  auto controller = app.controller();
  auto oldWeb = app.state().web();
  const auto before = app.mark();
  // The flag must be set before the disappearance: it is what separates a teardown from being
  // covered by another screen.
  controller->setMovingFromParentViewController(true);
  controller->viewDidDisappear(true);
  app.wait(1s);
  // The page is told of the end while its message handler is still registered; the handler is
  // removed last.
  EXPECT_TRUE(app.inOrder({{"callAsyncJavaScript", "veltoTalkSystemAction", "op=end", kCall},
                           {kCall, "remoteEnded(2)"},
                           {"removeScriptMessageHandler", "veltoTalk"}},
                          before));
  EXPECT_FALSE(app.state().authenticated());
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(controller->isViewLoaded());
  EXPECT_EQ(app.state().web(), oldWeb);  // kept until a new view is built

  // Clears the flag so that the rebuilt view is not taken for one that is leaving.
  controller->setMovingFromParentViewController(false);
  controller->loadViewIfNeeded();
  app.wait(1s);
  EXPECT_NE(app.state().web(), oldWeb);
  // Exactly one load since the mark: the teardown loads nothing, and the rebuilt view loads home
  // once.
  EXPECT_EQ(app.count({"loadRequest", kHome}, before), 1u);
}

TEST_F(WebPageTest, DisappearingUnderAnotherScreenChangesNothing) {
  app.signIn();
  ring(kCall);
  auto controller = app.controller();
  const auto before = app.mark();
  controller->viewDidDisappear(false);
  app.wait(1s);
  // An unmoved mark means that nothing at all was recorded during the wait: no script, no call
  // report and no alert.
  EXPECT_EQ(app.mark(), before);
  EXPECT_TRUE(app.state().authenticated());
  EXPECT_TRUE(app.state().callID());
  EXPECT_TRUE(controller->isViewLoaded());
}

}  // namespace
}  // namespace velto::testing
