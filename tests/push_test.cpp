// Push registration, the device token and its hand-over to the page, and incoming VoIP pushes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/AppHarness.h"

namespace velto::testing {
namespace {

// Checks the token's text through the whole app: the service issues bytes, and the app's state
// holds the text.
TEST(PushToken, TwoLowercaseDigitsPerByteAndEmptyIsPresent) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Small bytes show that the leading zero is kept: 0x0a gives "0a", not "a". No bytes at all give
  // an empty text, which still counts as a token.
  const Case cases[] = {
      {{0x00, 0x01, 0x0a, 0x0f}, "00010a0f"},
      {{0xab, 0xcd, 0xef, 0x10, 0xff}, "abcdef10ff"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    app.push().issueToken(c.bytes);
    app.wait(1s);
    // Compared as an optional, so that an empty token and a missing one cannot be confused.
    EXPECT_EQ(app.state().pushToken(), std::optional<std::string>(c.text)) << c.text;
  }
  AppHarness app;
  app.open();
  ASSERT_TRUE(app.state().pushToken());
  // The token that the phone issues by itself on opening follows the same rule of two digits for
  // each byte.
  EXPECT_EQ(app.state().pushToken()->size(), 2 * app.push().token()->size());
}

TEST(PushToken, ReachesThePageWhenItSignsInAndWithEachNewToken) {
  AppHarness app;
  app.open();
  ASSERT_TRUE(app.state().pushToken());
  EXPECT_TRUE(app.scripts("veltoTalkRegisterDevice").empty());  // not signed in yet

  app.signIn();
  auto sent = app.scripts("veltoTalkRegisterDevice");
  ASSERT_EQ(sent.size(), 1u);
  // The ?. makes the call do nothing on a page that does not define the function, and await holds
  // the script until the page's promise has settled.
  EXPECT_EQ(sent[0].body, "return await window.veltoTalkRegisterDevice?.(provider,token)");
  // The values travel as named arguments beside the script, so the token is never pasted into its
  // text.
  EXPECT_EQ(sent[0].arguments,
            (p::ScriptArguments{{"provider", "talk-apns"}, {"token", *app.state().pushToken()}}));

  // The same token again is sent again.
  app.push().issueToken(*app.push().token());
  app.wait(1s);
  EXPECT_EQ(app.scripts("veltoTalkRegisterDevice").size(), 2u);
}

// Signed in, the page is told to unregister. Not signed in, the stored token goes just the same
// but the page hears nothing.
TEST(PushToken, InvalidationWithdrawsItFromASignedInPageOnly) {
  {
    AppHarness app;
    app.open();
    app.signIn();
    app.push().invalidateToken();
    app.wait(1s);
    EXPECT_FALSE(app.state().pushToken());
    auto unregister = app.scripts("veltoTalkUnregisterDevice");
    ASSERT_EQ(unregister.size(), 1u);
    // Unlike registering, withdrawing waits for no result, so the script is run as a plain one
    // without await.
    EXPECT_FALSE(unregister[0].async);
    EXPECT_EQ(unregister[0].body, "window.veltoTalkUnregisterDevice?.()");

    // A new token is stored and sent as after any delivery.
    app.push().issueToken({0x01, 0x02});
    app.wait(1s);
    EXPECT_EQ(app.scripts("veltoTalkRegisterDevice").back().arguments.at("token"), "0102");
  }
  {
    AppHarness app;
    app.open();
    app.push().invalidateToken();
    app.wait(1s);
    EXPECT_FALSE(app.state().pushToken());
    EXPECT_TRUE(app.scripts("veltoTalkUnregisterDevice").empty());
    app.signIn();  // nothing to register until a new token comes
    EXPECT_TRUE(app.scripts("veltoTalkRegisterDevice").empty());
  }
}

TEST(ProviderName, FromTheEnvironmentKeyAndTheRunningBundleIdentifier) {
  struct Case {
    std::optional<p::JSONValue> environment;
    std::optional<std::string> bundle;
    std::string name;
  };
  const std::string own = VELTO_BUNDLE_ID;
  // Two independent choices make up the name. The "talk-" in front needs the running identifier to
  // equal the app's own exactly, so a ".beta" ending loses it. The "-sandbox" at the end needs
  // exactly the text "development", so "Development", the number 1 and a missing key all count as
  // production.
  const Case cases[] = {
      {p::JSONValue("development"), own, "talk-apns-sandbox"},
      {p::JSONValue("production"), own, "talk-apns"},
      {std::nullopt, own, "talk-apns"},
      {p::JSONValue("development"), "example.other.app", "apns-sandbox"},
      {p::JSONValue("Development"), "example.other.app", "apns"},
      {p::JSONValue(1), "example.other.app", "apns"},
      {std::nullopt, std::nullopt, "apns"},
      {p::JSONValue("development"), std::nullopt, "apns-sandbox"},
      {p::JSONValue("development"), own + ".beta", "apns-sandbox"},
      {std::nullopt, "EXAMPLE.VELTO.VAVO", "apns"},
  };
  for (const auto& c : cases) {
    AppHarness app;
    // Both values are set before the app opens, so they are in place whenever it reads them.
    app.device().bundle().setInfoValue("VeltoAPNsEnvironment", c.environment);
    app.device().bundle().setIdentifier(c.bundle);
    app.open();
    app.signIn();
    auto sent = app.scripts("veltoTalkRegisterDevice");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].arguments.at("provider"), c.name) << c.bundle.value_or("(none)");
  }
}

std::string payload(const std::string& fields) {
  return "{" + fields + "}";
}

TEST(IncomingPush, ReadsTheIdentifierStrictlyOrRingsUnderANewOne) {
  struct Case {
    std::string fields;
    std::optional<std::string> reported;  // absent: a new random identifier
  };
  // Upper case is accepted and comes out in lower case. A missing, empty or numeric identifier,
  // one without hyphens and one with spaces around it still ring, under a new identifier, so that
  // the push is reported in any case.
  const Case cases[] = {
      {R"("id":")" + kCall + "\"", kCall},
      {R"("id":")" + kCallUpper + "\"", kCall},
      {"", std::nullopt},
      {R"("id":"")", std::nullopt},
      {R"("id":12)", std::nullopt},
      {R"("id":"3f2504e04f8941d39a0c0305e82c3301")", std::nullopt},
      {R"("id":" )" + kCall + " \"", std::nullopt},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    app.deliverPush(payload(c.fields));
    // Read at once: without an expiry the call rings for a tenth of a second only.
    ASSERT_TRUE(app.state().callID()) << c.fields;
    if (c.reported) {
      EXPECT_EQ(app.state().callID()->lowercaseString(), *c.reported) << c.fields;
    } else {
      // A random identifier cannot be predicted, so the test checks that it is not the one hidden
      // in the malformed text.
      EXPECT_NE(app.state().callID()->lowercaseString(), kCall) << c.fields;
    }
    // The call reported to the system must carry the same identifier that the app keeps as
    // current.
    EXPECT_TRUE(app.find({"reportNewIncomingCall", app.state().callID()->lowercaseString()}))
        << c.fields;
    EXPECT_EQ(app.violations(), 0u) << c.fields;
  }
}

TEST(IncomingPush, ReadsTheExpiryOnlyAsCompleteDecimalText) {
  // The app opens one second after the phone's clock starts at 1767225600 s.
  struct Case {
    std::string fields;
    std::string interval;
  };
  const Case cases[] = {
      {R"("expires":"1767225631000")", "30.000s"},
      {R"("expires":"1767225631500.0")", "30.500s"},
      {R"("expires":"1.767225631e12")", "30.000s"},
      {R"("expires":1767225631000)", "0.100s"},  // a number, not text
      {"", "0.100s"},
      {R"("expires":"")", "0.100s"},
      {R"("expires":" 1767225631000")", "0.100s"},
      {R"("expires":"1767225631000 ")", "0.100s"},
      {R"("expires":"1767225631000ms")", "0.100s"},
      {R"("expires":"1767225631000,5")", "0.100s"},
      {R"("expires":"1767225631000\u0000")", "0.100s"},
      {R"("expires":"1767225500000")", "0.100s"},  // in the past
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    // Marks the trace here, so that a timer started while opening cannot satisfy the search.
    const auto before = app.mark();
    // The comma is added just when a field follows, since JSON allows none before the closing
    // brace.
    app.deliverPush(payload(R"("id":")" + kCall + "\"" + (c.fields.empty() ? "" : ",") + c.fields));
    EXPECT_TRUE(app.find({"scheduledTimer", "interval=" + c.interval}, before)) << c.fields << "\n"
                                                                                << app.text();
  }
}

TEST(IncomingPush, AnUnusableExpiryRingsATenthOfASecondThenEndsUnanswered) {
  AppHarness app;
  app.open();
  app.signIn();
  const auto before = app.mark();
  app.deliverPush(R"({"id":")" + kCall + R"(","expires":"soon"})");
  app.wait(1s);
  // The end comes at 1.100 s on the phone's clock: one second for opening and a tenth for the
  // timer. The page is told before the system call ends as unanswered.
  EXPECT_TRUE(app.inOrder({{"scheduledTimer", "interval=0.100s"},
                           {"timer", "fired"},
                           {"callAsyncJavaScript", "veltoTalkSystemAction", "op=end", kCall},
                           {kCall, "unanswered(3)", "endedAt=00:01.100"}},
                          before));
  EXPECT_FALSE(app.state().callID());
  EXPECT_EQ(app.violations(), 0u);
}

TEST(IncomingPush, WhenIdleReportsAnAudioCallThenLoadsThePage) {
  AppHarness app;
  std::optional<p::UUID> currentAtPageLoad;
  // Catches the current call at the moment the page load starts. Looking after the wait could not
  // tell whether the call or the load came first.
  app.device().trace().setListener([&](const sim::TraceEvent& event) {
    if (event.event == "loadRequest") {
      currentAtPageLoad = app.state().callID();
    }
  });
  // Not running: the push launches the app in the background.
  app.deliverPush(R"({"id":")" + kCall + R"(","expires":"4102444800000","video":true})");
  app.wait(1s);
  EXPECT_EQ(currentAtPageLoad, uuid(kCall));
  auto call = app.calls().call(uuid(kCall));
  ASSERT_TRUE(call);
  // The payload asks for video, yet the call is reported as audio.
  EXPECT_EQ(call->update.hasVideo, false);
  EXPECT_EQ(call->update.remoteHandle, (p::Handle{p::HandleType::generic, "Velto Vavo"}));
  // The report comes before the page load, so a slow page cannot delay it, and the push is
  // completed after the system has answered.
  EXPECT_TRUE(app.inOrder({{"launch app in the background"},
                           {"didReceiveIncomingPush"},
                           {"reportNewIncomingCall", kCall},
                           {"loadRequest", kHome},
                           {"reportNewIncomingCall", "completion"},
                           {"push completion"}}));
  EXPECT_EQ(app.count({"push completion"}), 1u);
  EXPECT_EQ(app.violations(), 0u);
}

// Starts each test with a call already ringing for kCall, brought by the page and not by a push.
// Its 50 seconds are far longer than the few that the tests let pass, so it cannot run out by
// itself.
class PushDuringCall : public ::testing::Test {
 protected:
  void SetUp() override {
    app.open();
    app.signIn();
    // Doubled braces are fmt's way to write a single one, and {:.0f} prints the milliseconds as
    // whole digits without an exponent.
    app.post(
        fmt::format(R"({{"type":"ring","id":"{}","expires":{:.0f}}})", kCall, app.msFromNow(50s)));
    app.wait(1s);
    deadline = app.state().deadline();
  }
  void expectExtraCallEndedFirst(const std::string& extraID);
  // The deadline is compared as a pointer, so replacing the timer with an equal one would fail
  // too. It must also still be valid, which shows that the extra push did not cancel it.
  void expectCurrentCallUntouched() {
    EXPECT_EQ(app.state().callID(), uuid(kCall));
    EXPECT_EQ(app.state().deadline(), deadline);
    EXPECT_TRUE(deadline->isValid());
    EXPECT_FALSE(app.state().pendingAnswer());
    EXPECT_FALSE(app.calls().call(uuid(kCall))->endedReason);
  }
  AppHarness app;
  std::shared_ptr<p::Timer> deadline;
};

TEST_F(PushDuringCall, ReportsTheExtraCallAndEndsItAsUnansweredBeforeTheCompletion) {
  // Whether the call service answers on its own thread or on the main one.
  for (bool systemThread : {true, false}) {
    SCOPED_TRACE(systemThread ? "completion on a system thread" : "completion on the main thread");
    app.calls().settings().completionsOnSystemThread = systemThread;
    // Each round uses another identifier, because the call service already knows the one from the
    // round before and would refuse it as in use.
    expectExtraCallEndedFirst(systemThread ? kOther : kThird);
  }
}

void PushDuringCall::expectExtraCallEndedFirst(const std::string& extraID) {
  const auto before = app.mark();
  // Counts all scripts sent so far, whatever their name, so that any message to the page about the
  // extra call would show.
  const auto scripts = app.webEngine().scriptCalls().size();
  app.deliverPush(R"({"id":")" + extraID + R"(","expires":"4102444800000","video":true})");
  app.wait(1s);
  // Even a call that nobody can answer is reported first. It is ended after the system's answer,
  // and the push completes last.
  EXPECT_TRUE(app.inOrder({{"reportNewIncomingCall", extraID},
                           {"reportNewIncomingCall", "completion"},
                           {extraID, "unanswered(3)"},
                           {"push completion"}},
                          before));
  auto extra = app.calls().call(uuid(extraID));
  ASSERT_TRUE(extra);
  // Expects an update with the handle and nothing else set, so the video flag in the payload must
  // leave no mark on it.
  p::CallUpdate handleOnly;
  handleOnly.setRemoteHandle(p::Handle{p::HandleType::generic, "Velto Vavo"});
  EXPECT_EQ(extra->update, handleOnly);
  EXPECT_EQ(extra->endedReason, p::CallEndedReason::unanswered);
  EXPECT_EQ(app.webEngine().scriptCalls().size(), scripts);  // the page never hears of it
  expectCurrentCallUntouched();
  EXPECT_EQ(app.violations(), 0u);
}

// In both rounds the system refuses the report, so no extra call exists and none may be ended. The
// completion is still due exactly once.
TEST_F(PushDuringCall, RefusedOrSameIdentifierOnlyCallsTheCompletion) {
  for (bool refuse : {true, false}) {
    const auto before = app.mark();
    if (refuse) {
      // Has to come before the push, as it applies to the next report.
      app.calls().refuseNextReport(p::IncomingCallError::filteredByDoNotDisturb);
      app.deliverPush(R"({"id":")" + kOther + R"(","expires":"4102444800000"})");
    } else {
      // The system already knows this identifier and refuses it as in use.
      app.deliverPush(R"({"id":")" + kCallUpper + R"(","expires":"4102444800000"})");
    }
    app.wait(1s);
    EXPECT_EQ(app.count({"reportNewIncomingCall", "→"}, before), 1u);
    EXPECT_EQ(app.count({"push completion"}, before), 1u);
    EXPECT_EQ(app.count({"unanswered(3)"}, before), 0u);
    expectCurrentCallUntouched();
  }
  EXPECT_EQ(app.violations(), 0u);
}

}  // namespace
}  // namespace velto::testing
