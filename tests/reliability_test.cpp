// Guards for what random runs and mutation testing found: page calls that reach a page that is
// not the service's, late callbacks that hit a new call with a reused id, an answer action the app
// lets go of, extra calls during a call, registration across a navigation, teardown on
// dismissal, and the retry alert for a view outside any window.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/AppHarness.h"

namespace velto::testing {
namespace {

const std::string kSignIn = "https://" + kSecondHost + "/signin";

std::string pushFor(const std::string& id) {
  return fmt::format(R"({{"id":"{}","expires":"4102444800000"}})", id);
}

// What the system call screen shows of the newest call with this id.
std::optional<sim::SystemCallState> callState(AppHarness& app, const std::string& id) {
  auto call = app.calls().call(uuid(id));
  return call ? std::optional(call->state) : std::nullopt;
}

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { app.open(); }

  // The page rings a call that expires `ahead` from now.
  void ring(const std::string& id, sim::Duration ahead = 30s) {
    app.post(
        fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", id, app.msFromNow(ahead)));
  }
  // The user taps a link to `url`: the navigation has started, the page shown is still the old one.
  void startNavigation(const std::string& url) {
    app.webEngine().tapLink(url);
    app.device().runUntilIdle();
    ASSERT_FALSE(app.state().authenticated());
    ASSERT_NE(app.webEngine().currentDocumentURL(), url);
  }
  void ended(const std::string& id) {
    app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", id));
  }
  std::optional<sim::SystemCallState> systemState(const std::string& id) {
    return callState(app, id);
  }
  // Holds every wake action unanswered; every other script is answered with true.
  void holdWakeActions() {
    app.webEngine().setScriptAnswer([](const sim::ScriptCall& call) {
      if (call.body.find("veltoTalkWakeAction") != std::string::npos) {
        return std::optional<p::ScriptResult>();
      }
      return std::optional(p::ScriptResult{std::nullopt, p::JSONValue(true)});
    });
  }

  AppHarness app;
};

// The service page says "register" after the navigation to the sign-in page has started: the
// sign-in page then counts as signed in, but it carries no call and knows no token.
// The sign-in page counted as signed in is not handed an answer; the unregister call, which
// carries no data, examines no address and runs there.
TEST_F(ReliabilityTest, SignInPageGetsNoWakeActionButTheUnregisterCall) {
  startNavigation(kSignIn);
  app.signIn();
  app.wait(1s);
  ASSERT_EQ(app.webEngine().currentDocumentURL(), kSignIn);
  ASSERT_TRUE(app.state().authenticated());

  app.deliverPush(pushFor(kCall));
  app.wait(500ms);
  ASSERT_TRUE(app.calls().userAnswers());
  app.wait(1s);
  EXPECT_TRUE(app.scripts("veltoTalkWakeAction").empty());
  EXPECT_TRUE(app.state().pendingAnswer()) << "the answer waits for the service page";
  EXPECT_TRUE(app.state().pendingColdAnswer());
  EXPECT_EQ(systemState(kCall), sim::SystemCallState::connecting);

  app.push().invalidateToken();
  app.wait(500ms);
  const auto unregisters = app.scripts("veltoTalkUnregisterDevice");
  ASSERT_EQ(unregisters.size(), 1u);
  EXPECT_EQ(unregisters[0].url, kSignIn);

  // Back on the service page, its "register" hands it the held answer.
  startNavigation(kHome);
  app.wait(1s);
  EXPECT_TRUE(app.scripts("veltoTalkWakeAction").empty()) << "not before it says register";
  app.signIn();
  app.wait(1s);
  const auto wakes = app.scripts("veltoTalkWakeAction");
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].url, kHome);
  EXPECT_EQ(systemState(kCall), sim::SystemCallState::active);
  EXPECT_EQ(app.violations(), 0u);
}

// The system refuses the first of two reports under one id; its refusal arrives after the page
// has ended that call and rung the id again.
TEST_F(ReliabilityTest, RefusalOfAnEarlierReportLeavesANewCallWithTheSameIdAlone) {
  app.signIn();
  app.calls().refuseNextReport(p::IncomingCallError::filteredByDoNotDisturb);
  ring(kCall);
  ended(kCall);
  ring(kCall);
  const auto before = app.mark();
  app.wait(1s);
  ASSERT_EQ(app.count({"reportNewIncomingCall completion", "result=error"}, before), 1u);
  EXPECT_EQ(app.state().callID(), uuid(kCall));
  EXPECT_EQ(systemState(kCall), sim::SystemCallState::ringing);
  EXPECT_EQ(app.count({"failed(1)"}, before), 0u);
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());
}

// A wake action for an ended call resolves false only once a push has rung the id again.
TEST_F(ReliabilityTest, LateWakeResultLeavesANewCallWithTheSameIdAlone) {
  app.signIn();
  holdWakeActions();
  app.deliverPush(pushFor(kCall));
  app.wait(500ms);
  ASSERT_TRUE(app.calls().userAnswers());
  app.wait(500ms);
  const auto wake = app.scripts("veltoTalkWakeAction").back();
  ended(kCall);
  app.deliverPush(pushFor(kCall));
  app.wait(500ms);
  const auto before = app.mark();
  ASSERT_TRUE(app.webEngine().answerScriptCall(wake.id, {std::nullopt, p::JSONValue(false)}));
  app.wait(1s);
  EXPECT_EQ(app.state().callID(), uuid(kCall));
  EXPECT_EQ(systemState(kCall), sim::SystemCallState::ringing);
  EXPECT_EQ(app.count({"reportCallWithUUID"}, before), 0u);
}

// An ended call's deadline must not fire into a new call that took its id.
TEST_F(ReliabilityTest, EndedCallsDeadlineLeavesANewCallWithTheSameIdAlone) {
  app.signIn();
  ring(kCall, 2s);
  // Kept, as the platform's run loop keeps a scheduled timer until it is invalidated.
  const auto oldDeadline = app.state().deadline();
  ended(kCall);
  ring(kCall, 30s);
  const auto before = app.mark();
  app.wait(5s);
  EXPECT_EQ(app.state().callID(), uuid(kCall));
  EXPECT_EQ(app.count({"unanswered(3)"}, before), 0u);
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());
}

// Hands the call screen's callbacks on to the app, but holds back the first answer action as a
// system slow to deliver it would, so that a second answer can reach the app while it holds one.
class LateAnswerDelivery final : public p::CallProviderDelegate {
 public:
  explicit LateAnswerDelivery(std::shared_ptr<controller::TalkController> app) : app_(app) {}

  void deliverHeldAnswer(p::CallProvider& provider) {
    app_->performAnswerCallAction(provider, std::move(held_));
  }

  void providerDidReset(p::CallProvider& provider) override { app_->providerDidReset(provider); }
  void performAnswerCallAction(p::CallProvider& provider,
                               std::shared_ptr<p::AnswerCallAction> action) override {
    if (holdNext_) {
      holdNext_ = false;
      held_ = std::move(action);
      return;
    }
    app_->performAnswerCallAction(provider, std::move(action));
  }
  void timedOutPerformingAction(p::CallProvider& provider,
                                std::shared_ptr<p::CallAction> action) override {
    app_->timedOutPerformingAction(provider, std::move(action));
  }
  void performEndCallAction(p::CallProvider& provider,
                            std::shared_ptr<p::EndCallAction> action) override {
    app_->performEndCallAction(provider, std::move(action));
  }

 private:
  std::shared_ptr<controller::TalkController> app_;
  bool holdNext_ = true;
  std::shared_ptr<p::AnswerCallAction> held_;
};

// A held answer replaced by a second one is let go uncompleted; the system times it out, and the
// time-out ends the call through the reset path.
TEST_F(ReliabilityTest, ReplacedAnswerIsReleasedAndItsTimeOutEndsTheCall) {
  auto provider = app.state().provider();
  auto relay = std::make_shared<LateAnswerDelivery>(app.controller());
  provider->setDelegate(relay, app.device().mainQueue());

  // Not signed in: answers stay held. The first answer is for a call the page then ends.
  ring(kCall, 50s);
  const auto start = app.mark();
  ASSERT_TRUE(app.calls().userAnswers());
  app.wait(1s);
  ended(kCall);
  ring(kCall, 50s);
  relay->deliverHeldAnswer(*provider);
  // Not kept: once replaced, only the system may still hold it.
  const void* const first = app.state().pendingAnswer().get();
  ASSERT_TRUE(first);

  ASSERT_TRUE(app.calls().userAnswers());
  app.wait(1s);
  ASSERT_TRUE(app.state().pendingAnswer());
  ASSERT_NE(app.state().pendingAnswer().get(), first);
  EXPECT_EQ(app.count({"fail", "action=answer"}, start), 0u) << "the replaced one is let go";

  app.wait(8500ms);  // past the first answer's time-out, before the second one's
  EXPECT_TRUE(app.inOrder({{"timedOutPerformingAction", "action=answer", kCall},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end", kCall},
                           {"fail", "action=answer", kCall},
                           {"reportCallWithUUID", kCall, "failed(1)"}},
                          start));
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(app.state().pendingAnswer());
  EXPECT_EQ(systemState(kCall), sim::SystemCallState::ended);
  EXPECT_EQ(app.violations(), 0u) << app.text();
}

// The extra call lives until the system has answered its report; the user may hang it up then.
TEST(ExtraCall, DecliningItLeavesTheCurrentCallAndIsFailedWhenIdle) {
  struct Case {
    std::string name;
    bool currentCallEndsFirst;
  };
  for (const Case& c : {Case{"during the current call", false}, Case{"once idle", true}}) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    app.open();
    app.signIn();
    app.post(
        fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", kCall, app.msFromNow(30s)));
    app.wait(1s);
    app.deliverPush(pushFor(kOther));
    if (c.currentCallEndsFirst) {
      app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
    }
    const auto before = app.mark();
    ASSERT_TRUE(app.calls().userDeclines(uuid(kOther)));
    app.device().runUntilIdle();
    EXPECT_TRUE(app.find({"fail", "action=end", kOther}, before));
    EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());
    EXPECT_EQ(app.count({"reportCallWithUUID", kCall}, before), 0u);
    EXPECT_EQ(app.state().callID().has_value(), !c.currentCallEndsFirst);
    app.wait(1s);
    EXPECT_EQ(app.count({"push completion"}, before), 1u);
    EXPECT_EQ(app.violations(), 0u);
  }
}

// A push names the current call while the system has not yet answered the current call's report
// (which it will refuse): the extra report is admitted and answered first, and its call is the
// current one, so it is left alone until the refusal ends it.
TEST(ExtraCall, WithTheCurrentIdBeforeItsReportIsAnsweredIsLeftAlone) {
  for (bool systemThread : {true, false}) {
    SCOPED_TRACE(systemThread ? "completion on a system thread" : "completion on the main thread");
    AppHarness app;
    app.open();
    app.calls().settings().completionsOnSystemThread = systemThread;
    app.calls().settings().reportLatency = 2s;
    app.calls().refuseNextReport(p::IncomingCallError::filteredByDoNotDisturb);
    app.deliverPush(pushFor(kCall));
    app.calls().settings().reportLatency = 300ms;
    app.deliverPush(pushFor(kCallUpper));
    app.wait(1s);
    ASSERT_EQ(app.count({"reportNewIncomingCall completion", "result=ok"}), 1u);
    EXPECT_EQ(app.count({"reportCallWithUUID"}), 0u);
    EXPECT_EQ(app.state().callID(), uuid(kCall));
    EXPECT_EQ(callState(app, kCall), sim::SystemCallState::ringing);
    EXPECT_EQ(app.count({"push completion"}), 1u);

    app.wait(2s);
    EXPECT_EQ(app.count({"reportCallWithUUID", kCall, "failed(1)"}), 1u);
    EXPECT_EQ(app.count({"push completion"}), 2u);
    EXPECT_EQ(app.violations(), 0u);
  }
}

// "register" from the service page during the navigation to the second trusted host: the page
// that then shows is not told the token, now or with the next one.
TEST_F(ReliabilityTest, RegistrationNeverReachesTheSecondTrustedHost) {
  startNavigation(kSignIn);
  app.signIn();
  app.wait(1s);
  ASSERT_EQ(app.webEngine().currentDocumentURL(), kSignIn);
  app.push().issueToken({0x01, 0x02});
  app.wait(1s);
  const auto sent = app.scripts("veltoTalkRegisterDevice");
  ASSERT_EQ(sent.size(), 1u) << "only the page that said register, before it went";
  EXPECT_EQ(sent[0].url, kHome);
}

TEST_F(ReliabilityTest, DismissalEndsTheCallAndDropsThePageOnlyWhenDismissed) {
  app.signIn();
  ring(kCall);
  app.wait(1s);
  auto controller = app.controller();
  auto navigation = std::make_shared<p::NavigationController>();
  controller->setNavigationController(navigation);

  auto before = app.mark();
  controller->viewDidDisappear(true);
  app.wait(1s);
  EXPECT_EQ(app.mark(), before) << "covered by another screen, not dismissed";
  EXPECT_TRUE(app.state().callID());

  navigation->setBeingDismissed(true);
  before = app.mark();
  controller->viewDidDisappear(true);
  app.wait(1s);
  EXPECT_TRUE(app.inOrder({{"callAsyncJavaScript", "veltoTalkSystemAction", "op=end", kCall},
                           {"reportCallWithUUID", kCall, "remoteEnded(2)"},
                           {"removeScriptMessageHandler", "veltoTalk"}},
                          before));
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(app.state().authenticated());
  EXPECT_FALSE(controller->isViewLoaded());
}

TEST_F(ReliabilityTest, RetryAlertNotOfferedWhileTheViewIsInNoWindow) {
  // Another controller takes the window: the page stays loaded, but out of sight.
  auto window = app.ui().keyWindow();
  ASSERT_TRUE(window);
  window->setRootViewController(std::make_shared<p::ViewController>());
  app.wait(1s);
  auto controller = app.controller();
  ASSERT_TRUE(controller->isViewLoaded());
  ASSERT_FALSE(controller->viewIfLoaded()->window());

  app.webEngine().network().online = false;
  const auto before = app.mark();
  app.webEngine().tapLink(kSignIn);
  app.wait(1s);
  ASSERT_TRUE(app.find({"didFailProvisionalNavigation"}, before));
  EXPECT_FALSE(app.ui().visibleAlert());
  EXPECT_EQ(app.count({"present"}, before), 0u);
}

}  // namespace
}  // namespace velto::testing
