// The simulated push service: registration, tokens, pushes, and the rules the platform enforces.
#include "sim/push/PushService.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/system.h"
#include "sim/Device.h"
#include "sim/calls/CallScreen.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
namespace p = velto::platform;

// What the app does with a push.
enum class Behaviour {
  reportsThenCompletesWhenAnswered,  // the right way
  neverReports,
  completesTwice,
  neverCompletes,
  completesRightAfterReporting,  // fine: the push was reported
  completesBeforeReporting,
};

// What the app saw, kept across its processes.
struct Seen {
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> tokens;
  std::vector<p::JSONObject> pushes;
};

class NoCallCallbacks : public p::CallProviderDelegate {
 public:
  void providerDidReset(p::CallProvider&) override {}
  void performAnswerCallAction(p::CallProvider&, std::shared_ptr<p::AnswerCallAction>) override {}
  void performEndCallAction(p::CallProvider&, std::shared_ptr<p::EndCallAction>) override {}
  void timedOutPerformingAction(p::CallProvider&, std::shared_ptr<p::CallAction>) override {}
};

class FakePushDelegate : public p::PushRegistryDelegate {
 public:
  FakePushDelegate(std::shared_ptr<Seen> seen, Behaviour behaviour)
      : seen_(std::move(seen)), behaviour_(behaviour) {}

  void didUpdatePushCredentials(p::PushRegistry&, const p::PushCredentials& credentials,
                                p::PushType) override {
    seen_->events.push_back("token");
    seen_->tokens.push_back(credentials.token);
  }
  void didInvalidatePushTokenForType(p::PushRegistry&, p::PushType) override {
    seen_->events.push_back("invalidated");
  }
  void didReceiveIncomingPushWithPayload(p::PushRegistry&, const p::PushPayload& payload,
                                         p::PushType, std::function<void()> completion) override {
    seen_->events.push_back("push " + std::string(payload.dictionaryPayload.at("id").as_string()));
    seen_->pushes.push_back(payload.dictionaryPayload);
    if (behaviour_ == Behaviour::neverReports) {
      return;
    }
    const auto behaviour = behaviour_;
    if (behaviour == Behaviour::completesBeforeReporting) {
      completion();
    }
    provider_->reportNewIncomingCallWithUUID(
        p::System::current().makeUUID(), p::CallUpdate{},
        [behaviour, completion](std::optional<p::Error>) {
          if (behaviour == Behaviour::reportsThenCompletesWhenAnswered ||
              behaviour == Behaviour::completesTwice) {
            completion();
          }
          if (behaviour == Behaviour::completesTwice) {
            completion();
          }
        });
    if (behaviour == Behaviour::completesRightAfterReporting) {
      completion();
    }
  }

  std::shared_ptr<p::CallProvider> provider_;
  std::shared_ptr<NoCallCallbacks> callCallbacks_ = std::make_shared<NoCallCallbacks>();

 private:
  std::shared_ptr<Seen> seen_;
  Behaviour behaviour_;
};

// An app that registers for VoIP pushes at launch, as the real one does.
class PushApp : public p::ApplicationDelegate {
 public:
  PushApp(std::shared_ptr<Seen> seen, Behaviour behaviour)
      : delegate_(std::make_shared<FakePushDelegate>(std::move(seen), behaviour)) {}

  bool didFinishLaunchingWithOptions(p::Application&, const p::LaunchOptions&) override {
    auto& system = p::System::current();
    delegate_->provider_ = system.makeCallProvider(p::ProviderConfiguration{});
    delegate_->provider_->setDelegate(delegate_->callCallbacks_, system.mainQueue());
    registry_ = system.makePushRegistry(system.mainQueue());
    registry_->setDelegate(delegate_);
    registry_->setDesiredPushTypes({p::PushType::voIP});
    return true;
  }

 private:
  std::shared_ptr<FakePushDelegate> delegate_;
  std::shared_ptr<p::PushRegistry> registry_;
};

// A queue that counts what passes through it on its way to the main queue.
class CountingQueue : public p::DispatchQueue {
 public:
  explicit CountingQueue(std::shared_ptr<p::DispatchQueue> target) : target_(std::move(target)) {}
  void async(std::function<void()> work) override {
    ++count;
    target_->async(std::move(work));
  }
  int count = 0;

 private:
  std::shared_ptr<p::DispatchQueue> target_;
};

p::JSONObject pushWithId(const std::string& id) {
  return p::JSONObject{{"id", id}};
}

class PushServiceTest : public ::testing::Test {
 protected:
  DeviceOptions options() {
    DeviceOptions o;
    o.makeAppDelegate = [this] { return std::make_shared<PushApp>(seen, behaviour); };
    return o;
  }

  bool traced(const std::string& text) const {
    return device.trace().text().find(text) != std::string::npos;
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : device.trace().events()) {
      n += e.event == event ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> violations() const {
    std::vector<std::string> out;
    for (const auto& event : device.trace().events()) {
      if (event.direction == Direction::violation) {
        out.push_back(event.event);
      }
    }
    return out;
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  Behaviour behaviour = Behaviour::reportsThenCompletesWhenAnswered;
  Device device{options()};
  PushService& push = device.pushService();
};

TEST_F(PushServiceTest, TheTokenComesOnlyAfterTheDesiredTypesThroughTheRegistrysQueue) {
  ASSERT_TRUE(push.token());
  const auto token = *push.token();
  EXPECT_EQ(token.size(), 32u);

  auto queue = std::make_shared<CountingQueue>(device.mainQueue());
  auto registry = device.makePushRegistry(queue);
  auto delegate = std::make_shared<FakePushDelegate>(seen, behaviour);
  registry->setDelegate(delegate);
  device.advance(5s);
  EXPECT_TRUE(seen->tokens.empty()) << "a token before any push type was asked for";

  registry->setDesiredPushTypes({p::PushType::voIP});
  device.advance(push.settings().tokenLatency - 1ms);
  EXPECT_TRUE(seen->tokens.empty());
  device.advance(1ms);
  ASSERT_EQ(seen->tokens, (std::vector<std::vector<std::uint8_t>>{token}));
  EXPECT_EQ(queue->count, 1);
  EXPECT_TRUE(traced("makeRegistry  queue=other"));
  std::string hex;
  for (auto byte : token) {
    hex += fmt::format("{:02x}", byte);
  }
  EXPECT_TRUE(traced("didUpdatePushCredentials  token=" + Trace::shortToken(hex)));

  // Asking again, as every later launch does, hands the token over again.
  registry->setDesiredPushTypes({p::PushType::voIP});
  device.advance(1s);
  EXPECT_EQ(seen->tokens.size(), 2u);
  EXPECT_EQ(seen->tokens.back(), token);
}

TEST_F(PushServiceTest, NewAndInvalidatedTokensReachARegisteredAppOnly) {
  auto registry = device.makePushRegistry(device.mainQueue());
  auto delegate = std::make_shared<FakePushDelegate>(seen, behaviour);
  registry->setDelegate(delegate);

  // Not registered yet: the service changes its token without telling anyone.
  push.issueToken({0x00, 0x0f});
  EXPECT_EQ(push.token(), (std::vector<std::uint8_t>{0x00, 0x0f}));
  device.advance(1s);
  EXPECT_TRUE(seen->events.empty());

  registry->setDesiredPushTypes({p::PushType::voIP});
  device.advance(1s);
  push.issueToken({0xab, 0xcd, 0xef, 0x01, 0x23, 0x45});
  EXPECT_TRUE(seen->tokens.size() == 1) << "delivered inside the service's own call";
  device.runUntilIdle();
  push.invalidateToken();
  EXPECT_FALSE(push.token());
  device.runUntilIdle();

  EXPECT_EQ(seen->events, (std::vector<std::string>{"token", "token", "invalidated"}));
  EXPECT_EQ(seen->tokens, (std::vector<std::vector<std::uint8_t>>{
                              {0x00, 0x0f}, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45}}));
  EXPECT_TRUE(traced("didUpdatePushCredentials  token=abcdef01…"));
  EXPECT_TRUE(traced("didInvalidatePushTokenForType"));

  // With no token left, a new registration is answered with nothing.
  registry->setDesiredPushTypes({p::PushType::voIP});
  device.advance(1s);
  EXPECT_EQ(seen->tokens.size(), 2u);
}

TEST_F(PushServiceTest, APushToARunningRegisteredAppIsDeliveredAsATask) {
  device.openApp();
  device.advance(1s);
  ASSERT_EQ(seen->events, (std::vector<std::string>{"token"}));

  push.deliverVoIPPush(pushWithId("a"));
  EXPECT_EQ(seen->pushes.size(), 0u) << "delivered inside the sender's call";
  device.runUntilIdle();
  ASSERT_EQ(seen->pushes.size(), 1u);
  EXPECT_EQ(seen->pushes[0], pushWithId("a"));
  EXPECT_EQ(device.callScreen().reportCount(), 1u);
  EXPECT_EQ(push.openCompletions(), 1u);
  EXPECT_TRUE(traced(R"(didReceiveIncomingPush  payload={"id":"a"})"));

  device.advance(1s);
  EXPECT_EQ(push.openCompletions(), 0u);
  EXPECT_EQ(count("push completion"), 1);
  EXPECT_EQ(device.appState(), AppState::foreground);

  // Long after, the deadline finds nothing to complain about.
  device.advance(push.settings().completionDeadline);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The push service judges the completion by what the call screen saw: the report made inside the
// callback rings there, and the completion the app calls from the report's answer counts.
TEST_F(PushServiceTest, APushReportedAsACallRingsOnTheCallScreenAndCompletesAfterItsAnswer) {
  device.openApp();
  device.advance(1s);
  auto& screen = device.callScreen();

  push.deliverVoIPPush(pushWithId("a"));
  device.runUntilIdle();
  ASSERT_EQ(screen.calls().size(), 1u);
  EXPECT_EQ(screen.calls()[0].state, SystemCallState::ringing);
  EXPECT_EQ(screen.reportCount(), 1u);
  EXPECT_EQ(screen.answeredReportCount(), 0u);
  EXPECT_EQ(push.openCompletions(), 1u) << "completed before the system answered the report";

  device.advance(screen.settings().reportLatency);
  EXPECT_EQ(screen.answeredReportCount(), 1u);
  EXPECT_EQ(push.openCompletions(), 0u);
  const auto& events = device.trace().events();
  const auto at = [&](const std::string& event) {
    return std::find_if(events.begin(), events.end(),
                        [&](const TraceEvent& e) { return e.event == event; });
  };
  ASSERT_NE(at("push completion"), events.end());
  EXPECT_LT(at("reportNewIncomingCall completion"), at("push completion"));

  // The call the push announced is the user's to answer.
  EXPECT_TRUE(screen.userAnswers(screen.calls()[0].uuid));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(PushServiceTest, APushLaunchesAStoppedAppAndWaitsForItsRegistration) {
  push.deliverVoIPPush(pushWithId("a"));
  EXPECT_EQ(device.appState(), AppState::background);
  push.deliverVoIPPush(pushWithId("b"));
  device.runUntilIdle();
  EXPECT_TRUE(seen->events.empty()) << "delivered before the registration was answered";

  device.advance(push.settings().tokenLatency);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"token", "push a", "push b"}));
  device.advance(1s);
  EXPECT_EQ(push.openCompletions(), 0u);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(PushServiceTest, AnUnreportedPushGetsTheAppKilledAndTheNextPushRelaunchesIt) {
  behaviour = Behaviour::neverReports;
  push.deliverVoIPPush(pushWithId("a"));
  device.advance(1s);
  EXPECT_EQ(violations(),
            std::vector<std::string>{"VoIP push was not reported as a new incoming call"});
  EXPECT_EQ(device.appState(), AppState::terminated);
  EXPECT_TRUE(traced("it never posted an incoming call for a VoIP push"));

  // Another process, well behaved this time.
  behaviour = Behaviour::reportsThenCompletesWhenAnswered;
  push.deliverVoIPPush(pushWithId("b"));
  EXPECT_EQ(device.appState(), AppState::background);
  device.advance(1s);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"token", "push a", "token", "push b"}));
  EXPECT_EQ(push.openCompletions(), 0u);
  EXPECT_EQ(violations().size(), 1u);
}

TEST_F(PushServiceTest, WaitingPushesGoWithTheirProcess) {
  push.deliverVoIPPush(pushWithId("a"));
  device.terminateApp("the user swiped it away");
  device.advance(1s);
  EXPECT_TRUE(seen->pushes.empty());

  device.launchInBackground();
  device.advance(1s);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"token"})) << "a dropped push came back";
}

TEST_F(PushServiceTest, TheCompletionRules) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::vector<std::string> violations;
    std::size_t openAfterwards;
  };
  const Case cases[] = {
      {"completed once the report was answered",
       Behaviour::reportsThenCompletesWhenAnswered,
       {},
       0},
      {"completed twice", Behaviour::completesTwice, {"push completion called twice"}, 0},
      {"never completed", Behaviour::neverCompletes, {"push completion was not called in time"}, 1},
      {"completed right after reporting", Behaviour::completesRightAfterReporting, {}, 0},
      {"completed before reporting",
       Behaviour::completesBeforeReporting,
       {"push completion called before the push was reported as a call"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.terminateApp("next case");
    device.trace().clear();
    behaviour = c.behaviour;
    push.deliverVoIPPush(pushWithId("a"));
    device.advance(push.settings().completionDeadline - 1s);
    if (c.behaviour == Behaviour::neverCompletes) {
      EXPECT_EQ(violations(), std::vector<std::string>{}) << "complained before the deadline";
    }
    device.advance(2s);
    EXPECT_EQ(violations(), c.violations);
    EXPECT_EQ(push.openCompletions(), c.openAfterwards);
    EXPECT_EQ(device.appState(), AppState::background) << "only an unreported push kills the app";
  }
}

}  // namespace
}  // namespace velto::sim
