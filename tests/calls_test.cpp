// The one current call: ringing and its deadline, the system's actions, the calls into the page,
// and every way a call ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim/jsc/js/JsPage.h"
#include "support/AppHarness.h"
#include "support/fakes/calls.h"

namespace velto::testing {
namespace {

std::string pushPayload(const std::string& id, const std::string& expires) {
  return fmt::format(R"({{"id":"{}","expires":"{}"}})", id, expires);
}

// A running app whose page has loaded (not signed in yet).
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override { app.open(); }

  // The page rings a call that expires `ahead` from now.
  void ring(const std::string& id, sim::Duration ahead = 30s) {
    app.post(
        fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", id, app.msFromNow(ahead)));
  }
  void answer() {
    ASSERT_TRUE(app.calls().userAnswers());
    app.device().runUntilIdle();
  }
  std::optional<p::CallEndedReason> endedReason(const std::string& id) {
    auto call = app.calls().call(uuid(id));
    return call ? call->endedReason : std::nullopt;
  }
  // Answers wake actions with `result`, everything else with true.
  void answerWakeWith(std::optional<p::ScriptResult> result) {
    app.webEngine().setScriptAnswer(
        [result](const sim::ScriptCall& call) -> std::optional<p::ScriptResult> {
          if (call.body.find("veltoTalkWakeAction") != std::string::npos) {
            return result;
          }
          return p::ScriptResult{std::nullopt, p::JSONValue(true)};
        });
  }

  AppHarness app;
};

TEST(RingDeadline, IntervalIsTheRemainingTimeBoundedToATenthAndFiftyFiveSeconds) {
  struct Case {
    std::string name;
    std::function<std::string(AppHarness&)> expires;
    std::string interval;
  };
  auto ahead = [](sim::Duration d) {
    return [d](AppHarness& app) { return fmt::format("{:.3f}", app.msFromNow(d)); };
  };
  auto text = [](std::string t) { return [t](AppHarness&) { return t; }; };
  const Case cases[] = {
      {"30.5 s ahead keeps its fraction", ahead(30500ms), "30.500s"},
      {"far ahead", ahead(100s), "55.000s"},
      {"just ahead", ahead(50ms), "0.100s"},
      {"in the past", ahead(-10s), "0.100s"},
      {"zero", text("0"), "0.100s"},
      {"not a number", text("nan"), "0.100s"},
      {"infinity", text("inf"), "55.000s"},
      {"minus infinity", text("-inf"), "0.100s"},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    const auto before = app.mark();
    app.deliverPush(pushPayload(kCall, c.expires(app)));
    EXPECT_TRUE(app.find({"scheduledTimer", "interval=" + c.interval}, before)) << c.name << "\n"
                                                                                << app.text();
  }
}

TEST_F(CallTest, DeadlineEndsTheCallAsUnansweredAfterTellingThePage) {
  app.signIn();
  ring(kCall, 2s);
  const auto before = app.mark();
  app.wait(3s);
  EXPECT_TRUE(app.inOrder({{"timer", "fired"},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end", kCall},
                           {kCall, "unanswered(3)"}},
                          before));
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(app.state().deadline());
  EXPECT_EQ(endedReason(kCall), p::CallEndedReason::unanswered);
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(CallTest, AnsweringDoesNotStopTheDeadlineConnectedDoes) {
  app.signIn();
  answerWakeWith(std::nullopt);  // the page never answers the wake action
  ring(kCall, 5s);
  answer();
  app.wait(6s);
  EXPECT_EQ(endedReason(kCall), p::CallEndedReason::unanswered);

  ring(kOther, 5s);
  answer();
  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kOther));
  app.wait(60s);
  EXPECT_EQ(app.state().callID(), uuid(kOther));
  EXPECT_FALSE(endedReason(kOther));
}

TEST_F(CallTest, CallIsCurrentBeforeTheSystemHearsOfIt) {
  std::optional<p::UUID> currentAtReport;
  app.device().trace().setListener([&](const sim::TraceEvent& event) {
    if (event.direction == sim::Direction::toPlatform && event.event == "reportNewIncomingCall") {
      currentAtReport = app.state().callID();
    }
  });
  ring(kCall);
  EXPECT_EQ(currentAtReport, uuid(kCall));
}

TEST_F(CallTest, AnAnswerBeforeTheReportCompletesIsHeld) {
  app.signIn();
  answerWakeWith(std::nullopt);
  app.post(
      fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", kCall, app.msFromNow(30s)));
  // The report's completion has not come yet.
  ASSERT_TRUE(app.calls().userAnswers(uuid(kCall)));
  app.device().runUntilIdle();
  EXPECT_TRUE(app.state().pendingAnswer());
  EXPECT_EQ(app.state().callID(), uuid(kCall));
}

TEST_F(CallTest, ResumeAnswerSendsTheWakeActionOnlyWhenHeldSignedInAndCold) {
  // No answer held: signing in sends no wake action.
  app.signIn();
  EXPECT_TRUE(app.scripts("veltoTalkWakeAction").empty());

  // Held and signed in: sent at once, once, with the identifier in lowercase.
  answerWakeWith(std::nullopt);
  app.post(fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", kCallUpper,
                       app.msFromNow(30s)));
  answer();
  auto wakes = app.scripts("veltoTalkWakeAction");
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].body, "return await window.veltoTalkWakeAction?.('answer',id) === true");
  EXPECT_EQ(wakes[0].arguments, (p::ScriptArguments{{"id", kCall}}));
  EXPECT_FALSE(app.state().pendingColdAnswer());

  // Already sent: two more "register" messages send the registration twice, no second wake.
  const auto registrations = app.scripts("veltoTalkRegisterDevice").size();
  app.signIn();
  app.signIn();
  EXPECT_EQ(app.scripts("veltoTalkWakeAction").size(), 1u);
  EXPECT_EQ(app.scripts("veltoTalkRegisterDevice").size(), registrations + 2);
}

TEST(ColdAnswer, AnswerHeldUntilThePageSignsInThenConfirmed) {
  AppHarness app;
  // The app is not running; the push launches it in the background.
  app.deliverPush(pushPayload(kCallUpper, "4102444800000"));
  // Delivered once the app has registered (after the token's 200 ms); the page has not loaded.
  app.wait(250ms);
  ASSERT_TRUE(app.calls().userAnswers());
  app.device().runUntilIdle();
  EXPECT_TRUE(app.state().pendingAnswer());
  EXPECT_TRUE(app.state().pendingColdAnswer());
  app.wait(2s);
  EXPECT_TRUE(app.scripts("veltoTalkWakeAction").empty());  // not signed in yet

  const auto before = app.mark();
  app.signIn();
  app.wait(1s);
  EXPECT_TRUE(app.inOrder(
      {{"callAsyncJavaScript", "veltoTalkWakeAction", kCall}, {"fulfill", "answer", kCall}},
      before));
  EXPECT_FALSE(app.state().pendingAnswer());

  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kCall));
  EXPECT_TRUE(app.find({"invalidate"}, before));
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(CallTest, WakeResultOnlyBooleanTrueFulfilsEverythingElseEndsTheCallAsFailed) {
  struct Case {
    std::string name;
    p::ScriptResult result;
    bool fulfilled;
  };
  const Case cases[] = {
      {"true", {std::nullopt, p::JSONValue(true)}, true},
      {"false", {std::nullopt, p::JSONValue(false)}, false},
      {"the text true", {std::nullopt, p::JSONValue("true")}, false},
      {"the number 1", {std::nullopt, p::JSONValue(1)}, false},
      {"undefined", {std::nullopt, std::nullopt}, false},
      {"an error", {p::Error{"WKErrorDomain", 4, "boom"}, std::nullopt}, false},
  };
  app.signIn();
  for (const auto& c : cases) {
    answerWakeWith(c.result);
    ring(kCall);
    const auto before = app.mark();
    answer();
    app.wait(1s);
    if (c.fulfilled) {
      EXPECT_TRUE(app.find({"fulfill", "answer"}, before)) << c.name;
      EXPECT_EQ(app.state().callID(), uuid(kCall)) << c.name;
      EXPECT_TRUE(app.state().deadline()->isValid()) << c.name;  // only "connected" stops it
      app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
    } else {
      EXPECT_TRUE(app.inOrder({{"fail", "answer"}, {kCall, "failed(1)"}}, before)) << c.name;
      EXPECT_FALSE(app.state().callID()) << c.name;
    }
    EXPECT_FALSE(app.state().callID()) << c.name;
  }
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(CallTest, LateWakeResultAfterTheCallEndedOrWasReplacedChangesNothing) {
  app.signIn();
  answerWakeWith(std::nullopt);
  ring(kCall);
  answer();
  const auto wake = app.scripts("veltoTalkWakeAction").back();
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
  ring(kOther);
  const auto before = app.mark();
  ASSERT_TRUE(app.webEngine().answerScriptCall(wake.id, {std::nullopt, p::JSONValue(false)}));
  app.wait(1s);
  EXPECT_EQ(app.state().callID(), uuid(kOther));
  EXPECT_EQ(app.count({"failed(1)"}, before), 0u);
  EXPECT_EQ(app.count({"fulfill"}, before), 0u);
}

TEST_F(CallTest, ConnectedBeforeTheWakeResultFulfilsTheAnswer) {
  for (bool result : {true, false}) {
    app.signIn();
    answerWakeWith(std::nullopt);
    ring(kCall);
    answer();
    const auto wake = app.scripts("veltoTalkWakeAction").back();
    app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kCall));
    EXPECT_FALSE(app.state().pendingAnswer());
    EXPECT_FALSE(app.state().deadline()->isValid());
    ASSERT_TRUE(app.webEngine().answerScriptCall(wake.id, {std::nullopt, p::JSONValue(result)}));
    app.wait(1s);
    // True finds nothing left to fulfil; false still ends the call.
    EXPECT_EQ(app.state().callID().has_value(), result);
    if (result) {
      app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
    }
  }
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(CallTest, EndWhileAnswerHeldFailsItTellsTheSystemThenFulfilsTheEnd) {
  app.signIn();
  answerWakeWith(std::nullopt);
  ring(kCall);
  answer();
  const auto before = app.mark();
  ASSERT_TRUE(app.calls().userEnds());
  app.wait(1s);
  EXPECT_TRUE(app.inOrder({{"performEndCallAction", kCall},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end"},
                           {"fail", "answer", kCall},
                           {kCall, "remoteEnded(2)"},
                           {"fulfill", "end", kCall}},
                          before));
  EXPECT_EQ(endedReason(kCall), p::CallEndedReason::remoteEnded);
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(CallTest, DeclineWhileRingingEndsItAsRemoteEnded) {
  app.signIn();
  ring(kCall);
  ASSERT_TRUE(app.calls().userEnds());
  app.wait(1s);
  const auto ends = app.scripts("veltoTalkSystemAction");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].body, "return await window.veltoTalkSystemAction?.(op,id) === true");
  EXPECT_EQ(ends[0].arguments, (p::ScriptArguments{{"id", kCall}, {"op", "end"}}));
  EXPECT_EQ(endedReason(kCall), p::CallEndedReason::remoteEnded);
  EXPECT_FALSE(app.state().callID());
}

TEST_F(CallTest, ActionsForAnotherCallOrWhileIdleAreFailedAndChangeNothing) {
  // Idle: the system call screen knows a call the app no longer has.
  ring(kCall);
  app.state().finish(p::CallEndedReason::failed);
  std::string log;
  auto controller = app.controller();
  controller->performAnswerCallAction(*app.state().provider(),
                                      std::make_shared<FakeAnswerAction>(uuid(kCall), log));
  EXPECT_EQ(log, "fail ");

  ring(kOther);
  const auto before = app.mark();
  log.clear();
  controller->performAnswerCallAction(*app.state().provider(),
                                      std::make_shared<FakeAnswerAction>(uuid(kCall), log));
  EXPECT_EQ(log, "fail ");
  EXPECT_EQ(app.state().callID(), uuid(kOther));
  EXPECT_FALSE(app.state().pendingAnswer());
  EXPECT_EQ(app.count({"setCategory"}, before), 0u);
}

TEST_F(CallTest, ASecondAnswerActionTakesTheHeldOnesPlaceLeavingItUncompleted) {
  ring(kCall);  // not signed in: answers stay held
  std::string log;
  auto first = std::make_shared<FakeAnswerAction>(uuid(kCall), log, "first");
  auto second = std::make_shared<FakeAnswerAction>(uuid(kCall), log, "second");
  auto controller = app.controller();
  controller->performAnswerCallAction(*app.state().provider(), first);
  EXPECT_EQ(log, "");
  controller->performAnswerCallAction(*app.state().provider(), second);
  EXPECT_EQ(log, "");
  EXPECT_EQ(app.state().pendingAnswer(), second);
  EXPECT_TRUE(app.state().pendingColdAnswer());
}

TEST_F(CallTest, AudioFailureFailsTheAnswerAndEndsTheCallWithoutTellingThePage) {
  app.signIn();
  ring(kCall);
  app.device().audio().setFailure(sim::SimAudioSession::busyError());
  const auto before = app.mark();
  answer();
  app.wait(1s);
  EXPECT_TRUE(app.inOrder({{"setCategory", "playAndRecord", "voiceChat", "options=4"},
                           {"fail", "answer"},
                           {kCall, "failed(1)"}},
                          before));
  EXPECT_TRUE(app.scripts("veltoTalkWakeAction").empty());
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());
  EXPECT_FALSE(app.state().callID());
}

TEST_F(CallTest, RefusedReportEndsTheCallAfterTheCallersCompletion) {
  app.signIn();
  app.calls().refuseNextReport(p::IncomingCallError::filteredByDoNotDisturb);
  const auto before = app.mark();
  app.deliverPush(pushPayload(kCall, fmt::format("{:.0f}", app.msFromNow(30s))));
  app.wait(1s);
  EXPECT_TRUE(app.inOrder({{"reportNewIncomingCall", "completion"},
                           {"push completion"},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end"},
                           {kCall, "failed(1)"}},
                          before));
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(app.state().deadline());
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(CallTest, RefusalArrivingAfterTheCallEndedDoesNothing) {
  app.signIn();
  app.calls().refuseNextReport(p::IncomingCallError::filteredByBlockList);
  ring(kCall);
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));  // before the refusal comes
  const auto before = app.mark();
  app.wait(1s);
  EXPECT_TRUE(app.find({"reportNewIncomingCall", "completion"}, before));
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());
  EXPECT_EQ(app.count({"failed(1)"}, before), 0u);
}

TEST_F(CallTest, FinishWhenIdleDoesNothingAndTwiceDoesNothingMore) {
  const auto before = app.mark();
  app.state().finish(p::CallEndedReason::failed);
  EXPECT_EQ(app.mark(), before);

  ring(kCall);
  const auto afterRing = app.mark();
  app.state().finish(p::CallEndedReason::remoteEnded);
  app.state().finish(p::CallEndedReason::remoteEnded);
  EXPECT_EQ(app.count({kCall, "remoteEnded(2)"}, afterRing), 1u);
  EXPECT_FALSE(app.state().callID());
  app.wait(60s);  // the invalidated deadline never fires
  EXPECT_EQ(app.count({"fired"}, afterRing), 0u);
}

TEST_F(CallTest, ResetEndsACurrentCallAsFailedAndIsQuietWhenIdle) {
  app.signIn();
  auto before = app.mark();
  app.calls().reset();
  app.wait(1s);
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());
  EXPECT_EQ(app.count({"failed(1)"}, before), 0u);

  ring(kCall);
  before = app.mark();
  app.calls().reset();
  app.wait(1s);
  EXPECT_TRUE(app.inOrder({{"providerDidReset"},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end", kCall},
                           {kCall, "failed(1)"}},
                          before));
  EXPECT_FALSE(app.state().callID());
}

TEST_F(CallTest, TimedOutAnswerWithAPageThatNeverAnswersEndsTheCallAsFailed) {
  app.signIn();
  answerWakeWith(std::nullopt);
  ring(kCall, 50s);
  const auto before = app.mark();
  answer();
  app.wait(11s);
  EXPECT_TRUE(app.inOrder({{"timedOutPerformingAction", "answer"},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end"},
                           {"fail", "action=answer", "timed out"},
                           {kCall, "failed(1)"}},
                          before));
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(app.state().pendingAnswer());
  EXPECT_EQ(app.violations(), 0u);
}

TEST(WakeAction, APageWithoutTheFunctionEndsTheAnswerAsFailed) {
  AppHarness app;
  // A real page that signs in but defines no bridge functions.
  app.webEngine().servePage(kHome, sim::javaScriptPage(R"(
    window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: "register"}));
  )",
                                                       "no-bridge.js"));
  app.open();
  ASSERT_TRUE(app.state().authenticated());
  app.post(
      fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", kCall, app.msFromNow(30s)));
  const auto before = app.mark();
  ASSERT_TRUE(app.calls().userAnswers());
  app.wait(1s);
  EXPECT_TRUE(app.inOrder(
      {{"veltoTalkWakeAction"}, {"value=false"}, {"fail", "answer"}, {kCall, "failed(1)"}},
      before));
  EXPECT_FALSE(app.state().callID());
  EXPECT_EQ(app.violations(), 0u);
}

TEST(SystemAction, GoesOnlyToTheServiceHostAndReportsOnlyBooleanTrue) {
  struct Case {
    std::string page;
    std::optional<p::ScriptResult> answer;  // absent: nothing may be sent
    bool done;
  };
  const std::string second = "https://" + kSecondHost + "/signin";
  const Case cases[] = {
      {kHome, p::ScriptResult{std::nullopt, p::JSONValue(true)}, true},
      {kHome, p::ScriptResult{std::nullopt, p::JSONValue("true")}, false},
      {kHome, p::ScriptResult{std::nullopt, std::nullopt}, false},
      {kHome, p::ScriptResult{p::Error{"WKErrorDomain", 4, "boom"}, std::nullopt}, false},
      {second, std::nullopt, false},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    if (c.page != kHome) {
      app.webEngine().tapLink(c.page);
      app.wait(1s);
    }
    ASSERT_EQ(app.webEngine().currentDocumentURL(), c.page);
    app.webEngine().setScriptAnswer([&c](const sim::ScriptCall&) { return c.answer; });
    std::vector<bool> done;
    app.state().command("end", uuid(kCallUpper), [&done](bool result) { done.push_back(result); });
    app.wait(1s);
    ASSERT_EQ(done.size(), 1u) << c.page;
    EXPECT_EQ(done[0], c.done) << c.page;
    const auto sent = app.scripts("veltoTalkSystemAction");
    EXPECT_EQ(sent.size(), c.answer ? 1u : 0u) << c.page;
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].arguments.at("id"), kCall);
    }
  }
}

}  // namespace
}  // namespace velto::testing
