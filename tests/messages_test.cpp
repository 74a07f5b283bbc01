// Page messages: who may talk to the app, what a message may look like, and what each type does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/AppHarness.h"

namespace velto::testing {
namespace {

// "register" is the probe: it is accepted exactly when the sender and the body pass.
TEST(MessageSender, OnlyTheServicesMainFrameOverHttpsOnTheDefaultPortOr443) {
  struct Case {
    std::string name;
    p::FrameInfo frame;
    bool accepted;
  };
  const Case cases[] = {
      {"default port", {true, {"https", kServiceHost, 0}}, true},
      {"port 443", {true, {"https", kServiceHost, 443}}, true},
      {"port 8443", {true, {"https", kServiceHost, 8443}}, false},
      {"subframe of the service host", {false, {"https", kServiceHost, 0}}, false},
      {"http", {true, {"http", kServiceHost, 0}}, false},
      {"second trusted host", {true, {"https", kSecondHost, 0}}, false},
      {"host in upper case", {true, {"https", "APP.VELTO.EXAMPLE", 0}}, false},
      {"another host", {true, {"https", "elsewhere.example", 0}}, false},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    app.post(R"({"type":"register"})", c.frame);
    EXPECT_EQ(app.state().authenticated(), c.accepted) << c.name;
  }
}

std::string paddedRegister(std::size_t bytes) {
  // "é" is two bytes of UTF-8: the limit counts bytes, not characters.
  std::string text = R"({"type":"register","pad":")";
  const std::string tail = R"("})";
  while (text.size() + tail.size() + 2 <= bytes) {
    text += "\u00e9";
  }
  while (text.size() + tail.size() < bytes) {
    text += "a";
  }
  return text + tail;
}

TEST(MessageBody, ATextOfAJSONObjectOfAtMost512Bytes) {
  struct Case {
    std::string name;
    p::JSONValue body;
    bool accepted;
  };
  const auto at512 = paddedRegister(512);
  const auto at513 = paddedRegister(513);
  ASSERT_EQ(at512.size(), 512u);
  ASSERT_EQ(at513.size(), 513u);
  const Case cases[] = {
      {"512 bytes", p::JSONValue(at512), true},
      {"513 bytes", p::JSONValue(at513), false},
      {"an object, not text", p::JSONValue(p::JSONObject{{"type", "register"}}), false},
      {"a number", p::JSONValue(1), false},
      {"a JSON array as text", p::JSONValue(R"(["register"])"), false},
      {"text that is not JSON", p::JSONValue("type=register"), false},
      {"a JSON string as text", p::JSONValue(R"("register")"), false},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    app.webEngine().postMessage("veltoTalk", c.body, serviceFrame());
    app.device().runUntilIdle();
    EXPECT_EQ(app.state().authenticated(), c.accepted) << c.name;
  }
}

std::string ringText(const std::string& id, double expires, const std::string& extra = "") {
  return fmt::format(R"({{"type":"ring","id":"{}","expires":{:.3f}{}}})", id, expires, extra);
}

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override { app.open(); }

  void ring(const std::string& id) { app.post(ringText(id, app.msFromNow(30s))); }

  AppHarness app;
};

TEST(Messages, RegisterNeedsNoIdentifier) {
  for (const char* text : {R"({"type":"register"})", R"({"type":"register","id":"not-a-uuid"})",
                           R"({"type":"register","id":7})"}) {
    AppHarness fresh;
    fresh.open();
    fresh.post(text);
    EXPECT_TRUE(fresh.state().authenticated()) << text;
  }
}

TEST(Messages, RingRingsOnlyWithAValidIdentifierAndAFutureExpiryInMilliseconds) {
  struct Case {
    std::string name;
    std::function<std::string(AppHarness&)> text;
    bool rings;
  };
  const Case cases[] = {
      {"valid", [](AppHarness& a) { return ringText(kCall, a.msFromNow(30s)); }, true},
      {"upper-case identifier",
       [](AppHarness& a) { return ringText(kCallUpper, a.msFromNow(30s)); }, true},
      {"type in another case",
       [](AppHarness& a) {
         return fmt::format(R"({{"type":"Ring","id":"{}","expires":{:.0f}}})", kCall,
                            a.msFromNow(30s));
       },
       false},
      {"identifier not a UUID",
       [](AppHarness& a) { return ringText("3f2504e04f8941d39a0c0305e82c3301", a.msFromNow(30s)); },
       false},
      {"no identifier",
       [](AppHarness& a) {
         return fmt::format(R"({{"type":"ring","expires":{:.0f}}})", a.msFromNow(30s));
       },
       false},
      {"expires now", [](AppHarness& a) { return ringText(kCall, a.msFromNow(0s)); }, false},
      {"expires in the past", [](AppHarness& a) { return ringText(kCall, a.msFromNow(-1s)); },
       false},
      {"expires in seconds",
       [](AppHarness& a) { return ringText(kCall, a.msFromNow(30s) / 1000.0); }, false},
      {"expires as a string",
       [](AppHarness& a) {
         return fmt::format(R"({{"type":"ring","id":"{}","expires":"{:.0f}"}})", kCall,
                            a.msFromNow(30s));
       },
       false},
      {"no expiry",
       [](AppHarness&) { return fmt::format(R"({{"type":"ring","id":"{}"}})", kCall); }, false},
  };
  for (const auto& c : cases) {
    AppHarness app;
    app.open();
    app.post(c.text(app));
    EXPECT_EQ(app.state().callID().has_value(), c.rings) << c.name;
    if (c.rings) {
      EXPECT_EQ(app.state().callID(), uuid(kCall)) << c.name;
    }
  }
}

TEST(Messages, RingReadsVideoOnlyAsABoolean) {
  struct Case {
    std::string extra;
    bool video;
  };
  const Case cases[] = {
      {R"(,"video":true)", true},
      {R"(,"video":false)", false},
      {R"(,"video":"true")", false},
      {R"(,"video":1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    AppHarness fresh;
    fresh.open();
    fresh.post(ringText(kCall, fresh.msFromNow(30s), c.extra));
    fresh.wait(1s);
    auto call = fresh.calls().call(uuid(kCall));
    ASSERT_TRUE(call) << c.extra;
    EXPECT_EQ(call->update.hasVideo, c.video) << c.extra;
  }
}

TEST_F(MessageTest, RingWhileACallIsCurrentIsDroppedEvenForTheSameIdentifier) {
  ring(kCall);
  const auto before = app.mark();
  ring(kCall);
  ring(kOther);
  EXPECT_EQ(app.count({"reportNewIncomingCall"}, before), 0u);
  EXPECT_EQ(app.state().callID(), uuid(kCall));
}

TEST_F(MessageTest, ConnectedStopsTheDeadlineAndConfirmsAHeldAnswer) {
  ring(kCall);
  ASSERT_TRUE(app.calls().userAnswers());
  app.wait(1s);
  ASSERT_TRUE(app.state().pendingAnswer());
  const auto deadline = app.state().deadline();

  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kOther));  // another call
  EXPECT_TRUE(app.state().pendingAnswer());
  EXPECT_TRUE(deadline->isValid());

  const auto before = app.mark();
  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kCallUpper));  // case differs
  EXPECT_TRUE(app.find({"fulfill", "answer"}, before));
  EXPECT_FALSE(app.state().pendingAnswer());
  EXPECT_FALSE(deadline->isValid());
  EXPECT_EQ(app.state().deadline(), deadline);   // invalidated, still held
  EXPECT_TRUE(app.state().pendingColdAnswer());  // without effect now

  const auto second = app.mark();
  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kCall));
  EXPECT_EQ(app.count({"→"}, second), 0u);  // the app does nothing more
  EXPECT_EQ(app.state().callID(), uuid(kCall));

  // The end of a connected call invalidates the deadline again, harmlessly, and clears it.
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
  EXPECT_FALSE(app.state().deadline());
  EXPECT_EQ(app.violations(), 0u);
}

TEST_F(MessageTest, ConnectedWithoutAHeldAnswerOnlyStopsTheDeadline) {
  ring(kCall);
  app.wait(1s);
  const auto before = app.mark();
  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kCall));
  EXPECT_FALSE(app.state().deadline()->isValid());
  EXPECT_EQ(app.count({"→"}, before), 1u);
  EXPECT_TRUE(app.find({"→", "invalidate"}, before));
  app.wait(60s);
  EXPECT_EQ(app.state().callID(), uuid(kCall));
}

TEST_F(MessageTest, ConnectedOrEndedWithAnInvalidIdentifierIsDropped) {
  ring(kCall);
  for (const char* id : {"3f2504e0-4f89-41d3-9a0c-0305e82c330", "", "x"}) {
    app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", id));
    app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", id));
  }
  app.post(R"({"type":"ended","id":7})");
  EXPECT_TRUE(app.state().deadline()->isValid());
  EXPECT_EQ(app.state().callID(), uuid(kCall));
}

TEST_F(MessageTest, TheSystemIsToldTheMomentOfTheEndNotTheExpiry) {
  ring(kCall);  // expires 30 s after the app opened at 00:01
  app.wait(5s);
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
  EXPECT_TRUE(app.find({"reportCallWithUUID", kCall, "remoteEnded(2)", "endedAt=00:06.000"}))
      << app.text();
}

TEST_F(MessageTest, EndedEndsOnlyTheCurrentCallAsRemoteEnded) {
  ring(kCall);
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kOther));
  app.post(fmt::format(R"({{"type":"ENDED","id":"{}"}})", kCall));
  EXPECT_EQ(app.state().callID(), uuid(kCall));
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCallUpper));
  EXPECT_FALSE(app.state().callID());
  auto call = app.calls().call(uuid(kCall));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->endedReason, p::CallEndedReason::remoteEnded);
  EXPECT_TRUE(app.scripts("veltoTalkSystemAction").empty());  // the page ended it itself
}

TEST_F(MessageTest, MessagesForNoCurrentCallOrOfUnknownTypeChangeNothing) {
  const auto before = app.mark();
  app.post(fmt::format(R"({{"type":"connected","id":"{}"}})", kCall));
  app.post(fmt::format(R"({{"type":"ended","id":"{}"}})", kCall));
  app.post(fmt::format(R"({{"type":"hangup","id":"{}"}})", kCall));
  app.post(fmt::format(R"({{"id":"{}"}})", kCall));
  EXPECT_EQ(app.count({"→"}, before), 0u);
  EXPECT_FALSE(app.state().callID());
  EXPECT_FALSE(app.state().authenticated());
}

}  // namespace
}  // namespace velto::testing
