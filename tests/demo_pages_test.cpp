// The demo web application with the real app: its script signs in, takes the push registration,
// answers and ends calls through the bridge, and moves between the two trusted hosts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "demo/DemoPages.h"
#include "demo/DemoScenario.h"
#include "pack/VeltoVavoPack.h"
#include "sim/scenario/Demo.h"
#include "sim/trace/Trace.h"
#include "support/AppHarness.h"
#include "support/AppProfile.h"

namespace velto::testing {
namespace {

const std::string kSignIn = "https://" + kSecondHost + "/signin";

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto byte : bytes) {
    out += fmt::format("{:02x}", byte);
  }
  return out;
}

// The app on a phone that serves the demo pages; no platform rule may be broken.
class DemoApp : public AppHarness {
 public:
  DemoApp() { sim::serveDemoPages(webEngine(), pack::veltoVavoPack().pages(appProfile())); }
  ~DemoApp() { EXPECT_EQ(violations(), 0u) << text(); }

  // Lines the page wrote to its console, from `from` on.
  std::size_t console(const std::string& line, std::size_t from = 0) const {
    return count({"page console", line}, from);
  }
  std::optional<p::CallEndedReason> endedReason(const std::string& id) {
    auto found = calls().call(uuid(id));
    return found ? found->endedReason : std::nullopt;
  }
  std::optional<sim::SystemCallState> callState(const std::string& id) {
    auto found = calls().call(uuid(id));
    return found ? std::optional(found->state) : std::nullopt;
  }
  // A line of the page's own script, as a scenario runs it.
  void runInPage(const std::string& script) {
    ASSERT_TRUE(webEngine().runPageScript(script)) << text();
    device().runUntilIdle();
  }
  // The newest call on the call screen.
  std::string newestCall() {
    const auto& all = calls().calls();
    return all.empty() ? std::string() : all.back().uuid.lowercaseString();
  }
};

TEST(DemoPages, TheAppPageSignsInAndStoresTheDeviceRegistration) {
  DemoApp app;
  app.open(2s);
  const auto token = app.push().token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(app.state().authenticated());
  EXPECT_TRUE(app.inOrder({{"page console", "signed in"},
                           {"didReceiveScriptMessage"},
                           {"page console", "stored device registration talk-apns " +
                                                sim::Trace::shortToken(hex(*token))}}));
  EXPECT_EQ(app.console("stored device registration"), 1u);
}

// The way the demo begins (the push wakes the app and the user answers before the page has
// loaded), and the same with the app open: the answer reaches the page as a wake action, the page
// joins and reports the call connected, and later hangs up.
TEST(DemoPages, AnAnsweredPushedCallIsJoinedByThePageConnectedAndEndedByIt) {
  for (const bool coldStart : {true, false}) {
    SCOPED_TRACE(coldStart ? "cold start" : "app open");
    DemoApp app;
    if (!coldStart) {
      app.open(2s);
    }
    // The push carries the identifier in capitals; the page gets it in lowercase.
    app.deliverPush(
        fmt::format(R"({{"id":"{}","expires":"{:.0f}"}})", kCallUpper, app.msFromNow(30s)));
    // The user answers as soon as the call is on the call screen.
    while (!app.calls().call(uuid(kCall)) && app.device().loop().runNext()) {
    }
    ASSERT_TRUE(app.calls().userAnswers(uuid(kCall))) << app.text();
    const bool answeredBeforeTheLoad = app.count({"page loaded"}) == 0;
    EXPECT_EQ(answeredBeforeTheLoad, coldStart);
    app.wait(3s);

    EXPECT_EQ(app.callState(kCall), sim::SystemCallState::active) << app.text();
    EXPECT_FALSE(app.state().pendingAnswer());
    ASSERT_TRUE(app.state().deadline());
    EXPECT_FALSE(app.state().deadline()->isValid());
    EXPECT_TRUE(app.inOrder({{"page console", "signed in"},
                             {"page console", "answering call " + kCall},
                             {"page console", "joined call " + kCall}}));

    // Connected: the ring deadline no longer ends it.
    app.wait(40s);
    EXPECT_EQ(app.callState(kCall), sim::SystemCallState::active);

    app.runInPage("veltoDemo.hangUp()");
    EXPECT_EQ(app.endedReason(kCall), p::CallEndedReason::remoteEnded) << app.text();
    EXPECT_FALSE(app.state().callID());
  }
}

// A call the page rings ends at its deadline when nobody answers; the page is told to end it and
// is free for the next one, which the user ends on the call screen.
TEST(DemoPages, ACallRungByThePageEndsAtItsDeadlineOrWhenTheUserEndsIt) {
  DemoApp app;
  app.open(2s);

  app.runInPage("veltoDemo.ring(undefined, 5)");
  const std::string first = app.newestCall();
  ASSERT_FALSE(first.empty()) << app.text();
  EXPECT_EQ(app.callState(first), sim::SystemCallState::ringing);
  app.wait(6s);
  EXPECT_EQ(app.endedReason(first), p::CallEndedReason::unanswered) << app.text();
  EXPECT_EQ(app.console("call " + first + " ended by the phone"), 1u) << app.text();

  app.runInPage("veltoDemo.ring()");
  const std::string second = app.newestCall();
  ASSERT_NE(second, first) << app.text();
  const auto before = app.mark();
  ASSERT_TRUE(app.calls().userEnds(uuid(second)));
  app.wait(1s);
  EXPECT_EQ(app.endedReason(second), p::CallEndedReason::remoteEnded) << app.text();
  EXPECT_EQ(app.console("call " + second + " ended by the phone", before), 1u) << app.text();
}

// The sign-in page lives on the second trusted host: the web view goes there and back, the app
// does not listen to it, and the app page registers again when it is back.
TEST(DemoPages, TheSignInPageIsNotHeardAndTheAppPageRegistersAgainOnReturn) {
  DemoApp app;
  app.open(2s);
  ASSERT_EQ(app.console("stored device registration"), 1u);

  app.runInPage("veltoDemo.signIn()");
  app.wait(500ms);
  EXPECT_EQ(app.webEngine().currentDocumentURL(), kSignIn);
  EXPECT_EQ(app.console("posting register from the sign-in page"), 1u) << app.text();
  EXPECT_FALSE(app.state().authenticated());

  app.wait(2s);
  EXPECT_EQ(app.webEngine().currentDocumentURL(), kHome);
  EXPECT_TRUE(app.state().authenticated());
  EXPECT_EQ(app.console("stored device registration"), 2u) << app.text();
  EXPECT_TRUE(app.ui().openedURLs().empty());
}

TEST(DemoPages, AreServedOnTheBuildsHostsWithThoseHostsInTheirScripts) {
  const auto pages = sim::demoPages("talk.example.net", "login.example.net");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].url, "https://talk.example.net/app");
  EXPECT_EQ(pages[1].url, "https://login.example.net/signin");
  EXPECT_NE(pages[0].source.find("'login.example.net'"), std::string::npos);
  EXPECT_NE(pages[1].source.find("'https://talk.example.net/app'"), std::string::npos);
  for (const auto& page : pages) {
    EXPECT_EQ(page.source.find("velto.example"), std::string::npos) << page.name;
  }

  const auto here = sim::demoPages(kServiceHost, kSecondHost);
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[0].url, kHome);
  EXPECT_EQ(here[1].url, kSignIn);
}

// The command line finds the app's pack by the profile's bundle identifier, and the pack's pages
// follow the hosts of the profile it is given.
TEST(VeltoVavoPack, IsRegisteredForTheAppAndServesItsPagesOnTheProfilesHosts) {
  const auto& pack = pack::veltoVavoPack();
  EXPECT_EQ(sim::findPack(appProfile().bundleIdentifier), &pack);
  EXPECT_EQ(sim::findPack("com.example.another"), nullptr);
  EXPECT_EQ(pack.demoScenario, sim::scenario::demoScenario());
  ASSERT_TRUE(pack.makeChecker);

  auto profile = appProfile();
  profile.serviceHost = "talk.example.net";
  profile.secondTrustedHost = "login.example.net";
  const auto pages = pack.pages(profile);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].url, "https://talk.example.net/app");
  EXPECT_EQ(pages[1].url, "https://login.example.net/signin");
  EXPECT_EQ(pages[0].name, "velto-app.js");
  EXPECT_NE(pages[0].source.find("'login.example.net'"), std::string::npos);
}

}  // namespace
}  // namespace velto::testing
