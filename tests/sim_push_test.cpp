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
#include "support/TraceQuery.h"
#include "support/fakes/calls.h"
#include "support/fakes/foundation.h"
#include "support/fakes/push.h"
#include "support/fakes/ui.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
namespace p = velto::platform;
using testing::CountingQueue;
using testing::FakeApp;
using testing::FakeCallDelegate;
using testing::FakePushDelegate;
using testing::PushesSeen;
using testing::registerForVoIPPushes;
using testing::TraceQuery;

// What the app does with a push.
enum class Behaviour {
  reportsThenCompletesWhenAnswered,  // the right way
  // Does not complete either: the handler returns before doing anything.
  neverReports,
  completesTwice,
  // Reports the call like the others, then matches none of the completion branches.
  neverCompletes,
  completesRightAfterReporting,  // fine: the push was reported
  completesBeforeReporting,
};

// How the app handles a push with `provider`: its report and completion as `behaviour` says.
std::function<void(std::function<void()>)> handling(Behaviour behaviour,
                                                    std::shared_ptr<p::CallProvider> provider) {
  // Holds the provider by value, so it lives as long as the handler does.
  return [behaviour, provider](std::function<void()> completion) {
    if (behaviour == Behaviour::neverReports) {
      return;
    }
    // Goes on to report after this early completion, so the order is the only thing wrong.
    if (behaviour == Behaviour::completesBeforeReporting) {
      completion();
    }
    // The answer arrives after this handler has returned, so the inner callback needs its own copy
    // of the completion.
    provider->reportNewIncomingCallWithUUID(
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
    // Runs while the report is still waiting for the system's answer, yet after the report was
    // made, which is all the rule asks for.
    if (behaviour == Behaviour::completesRightAfterReporting) {
      completion();
    }
  };
}

// An app that registers for VoIP pushes at launch, as the real one does, and tells what it saw
// into `seen`, kept across its processes.
std::shared_ptr<FakeApp> pushApp(std::shared_ptr<PushesSeen> seen, Behaviour behaviour) {
  // Runs at each launch and builds that process's objects anew. `seen` is shared and not rebuilt,
  // so events from several processes follow one another in a single list.
  return std::make_shared<FakeApp>([seen, behaviour](FakeApp& app) {
    auto& system = p::System::current();
    auto calls = app.keep(std::make_shared<FakeCallDelegate>());
    calls->keepActions = false;
    auto provider = app.keep(system.makeCallProvider(p::ProviderConfiguration{}));
    provider->setDelegate(calls, system.mainQueue());
    auto pushes = std::make_shared<FakePushDelegate>(seen);
    // The handler is set before registering, so a push cannot arrive at a delegate that has none.
    pushes->onPush = handling(behaviour, provider);
    registerForVoIPPushes(app, pushes);
  });
}

p::JSONObject pushWithId(const std::string& id) {
  // The id is what tells one push from another: seenEvents reads it back from the payload.
  return p::JSONObject{{"id", id}};
}

// Runs a whole device with an app that registers for pushes. A test sends through the push
// service, moves the clock, and then compares what the app saw with what the trace holds. Nothing
// is launched until a test opens the app or sends it a push.
class PushServiceTest : public ::testing::Test {
 protected:
  DeviceOptions options() {
    DeviceOptions o;
    // Reads `behaviour` at launch time, so a test can change it between processes; a process that
    // is already running keeps the one it started with.
    o.makeAppDelegate = [this] { return pushApp(seen, behaviour); };
    return o;
  }

  TraceQuery trace() const { return TraceQuery(device.trace()); }
  bool traced(const std::string& text) const { return trace().has({text}); }
  std::size_t count(const std::string& event) const { return trace().event(event).size(); }
  // Names of the violations in trace order, since the last time the trace was cleared.
  std::vector<std::string> violations() const {
    return trace().direction(Direction::violation).names();
  }
  // What the app was told across its processes, in short: "token", "invalidated", "push ID".
  std::vector<std::string> seenEvents() const {
    std::vector<std::string> out;
    std::size_t pushes = 0;
    for (const auto& event : seen->events) {
      if (event.callback == "didUpdatePushCredentials") {
        out.push_back("token");
      } else if (event.callback == "didInvalidatePushTokenForType") {
        out.push_back("invalidated");
      } else {
        // Any other event is taken for a push, and the nth push event is paired with the nth
        // payload. If the two lists ever got out of step, at() would throw instead of reading past
        // the end.
        const auto& id = seen->payloads.at(pushes++).at("id").as_string();
        out.push_back("push " + std::string(id));
      }
    }
    return out;
  }

  // This and `behaviour` come before the device because the app it launches uses both: they are
  // ready before it is built and outlive it.
  std::shared_ptr<PushesSeen> seen = std::make_shared<PushesSeen>();
  Behaviour behaviour = Behaviour::reportsThenCompletesWhenAnswered;
  Device device{options()};
  // A reference into the device, so it has to be declared after it.
  PushService& push = device.pushService();
};

// Uses a registry made by hand, with no app launched, so that each step of the registration can be
// timed apart.
TEST_F(PushServiceTest, TheTokenComesOnlyAfterTheDesiredTypesThroughTheRegistrysQueue) {
  // The service has a token from the start, before anyone registers. The check must stop the test,
  // as the next line dereferences it.
  ASSERT_TRUE(push.token());
  const auto token = *push.token();
  EXPECT_EQ(token.size(), 32u);

  // Wraps the main queue and counts what passes through, which shows that the token was delivered
  // on the queue given to the registry and not directly.
  auto queue = std::make_shared<CountingQueue>(device.mainQueue());
  auto registry = device.makePushRegistry(queue);
  auto delegate = std::make_shared<FakePushDelegate>(seen);
  registry->setDelegate(delegate);
  device.advance(5s);
  EXPECT_TRUE(seen->tokens.empty()) << "a token before any push type was asked for";

  registry->setDesiredPushTypes({p::PushType::voIP});
  // Stops one millisecond short of the latency, so the next step shows the token arriving exactly
  // when due.
  device.advance(push.settings().tokenLatency - 1ms);
  EXPECT_TRUE(seen->tokens.empty());
  device.advance(1ms);
  ASSERT_EQ(seen->tokens, (std::vector<std::vector<std::uint8_t>>{token}));
  EXPECT_EQ(queue->count, 1);
  EXPECT_TRUE(traced("makeRegistry  queue=other"));
  std::string hex;
  // Two digits for each byte, with a leading zero where needed, as the trace writes it before
  // shortening.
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
  auto delegate = std::make_shared<FakePushDelegate>(seen);
  registry->setDelegate(delegate);

  // Not registered yet: the service changes its token without telling anyone.
  push.issueToken({0x00, 0x0f});
  EXPECT_EQ(push.token(), (std::vector<std::uint8_t>{0x00, 0x0f}));
  device.advance(1s);
  EXPECT_TRUE(seenEvents().empty());

  registry->setDesiredPushTypes({p::PushType::voIP});
  device.advance(1s);
  push.issueToken({0xab, 0xcd, 0xef, 0x01, 0x23, 0x45});
  // The token is delivered by a later task, so at this point the app still has only the one from
  // its registration.
  EXPECT_TRUE(seen->tokens.size() == 1) << "delivered inside the service's own call";
  device.runUntilIdle();
  push.invalidateToken();
  EXPECT_FALSE(push.token());
  device.runUntilIdle();

  // The first token is the one issued before registration, the second came unasked, and the
  // invalidation is an event of its own that adds no token.
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token", "token", "invalidated"}));
  EXPECT_EQ(seen->tokens, (std::vector<std::vector<std::uint8_t>>{
                              {0x00, 0x0f}, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45}}));
  EXPECT_TRUE(traced("didUpdatePushCredentials  token=abcdef01…"));
  EXPECT_TRUE(traced("didInvalidatePushTokenForType"));

  // With no token left, a new registration is answered with nothing.
  registry->setDesiredPushTypes({p::PushType::voIP});
  // Well past the latency that brought a token before, so a late answer would have shown up.
  device.advance(1s);
  EXPECT_EQ(seen->tokens.size(), 2u);
}

TEST_F(PushServiceTest, APushToARunningRegisteredAppIsDeliveredAsATask) {
  device.openApp();
  device.advance(1s);
  ASSERT_EQ(seenEvents(), (std::vector<std::string>{"token"}));

  // The push takes a path in steps: queued by the sender, handed to the app by a task, reported by
  // the app inside its callback, and completed once the system has answered the report.
  push.deliverVoIPPush(pushWithId("a"));
  EXPECT_EQ(seen->payloads.size(), 0u) << "delivered inside the sender's call";
  device.runUntilIdle();
  ASSERT_EQ(seen->payloads.size(), 1u);
  EXPECT_EQ(seen->payloads[0], pushWithId("a"));
  // The report is counted as soon as the handler has made it, while the completion stays open
  // because the system has not answered yet.
  EXPECT_EQ(device.callScreen().reportCount(), 1u);
  EXPECT_EQ(push.openCompletions(), 1u);
  EXPECT_TRUE(traced(R"(didReceiveIncomingPush  payload="{\"id\":\"a\"}")"));

  device.advance(1s);
  EXPECT_EQ(push.openCompletions(), 0u);
  EXPECT_EQ(count("push completion"), 1u);
  // A push to an app in front of the user leaves it there; it is not moved to the background.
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
  // Reports and answers are counted separately: the call already rings, but the app has not yet
  // been told that its report was accepted.
  EXPECT_EQ(screen.answeredReportCount(), 0u);
  EXPECT_EQ(push.openCompletions(), 1u) << "completed before the system answered the report";

  // Moves exactly as far as the answer needs, so the answer and the completion it triggers fall in
  // the same step.
  device.advance(screen.settings().reportLatency);
  EXPECT_EQ(screen.answeredReportCount(), 1u);
  EXPECT_EQ(push.openCompletions(), 0u);
  const auto completed = trace().event("push completion").first();
  const auto answered = trace().event("reportNewIncomingCall completion").first();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(answered);
  // Both happen at the same virtual time, so it is their order in the trace that shows the
  // completion came from the answer.
  EXPECT_LT(*answered, *completed);

  // The call the push announced is the user's to answer.
  EXPECT_TRUE(screen.userAnswers(screen.calls()[0].uuid));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(PushServiceTest, APushLaunchesAStoppedAppAndWaitsForItsRegistration) {
  // No app is running, so sending the push is what launches it. The state is already background
  // before any task has run.
  push.deliverVoIPPush(pushWithId("a"));
  EXPECT_EQ(device.appState(), AppState::background);
  // Sent while the new process is still registering, so this push joins the first in waiting
  // instead of launching the app again.
  push.deliverVoIPPush(pushWithId("b"));
  device.runUntilIdle();
  EXPECT_TRUE(seenEvents().empty()) << "delivered before the registration was answered";

  device.advance(push.settings().tokenLatency);
  // The token comes first, then the waiting pushes in the order they were sent.
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token", "push a", "push b"}));
  device.advance(1s);
  EXPECT_EQ(push.openCompletions(), 0u);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(PushServiceTest, AnUnreportedPushGetsTheAppKilledAndTheNextPushRelaunchesIt) {
  // Must be set before the push is sent, since sending it launches the app, which reads the value
  // there.
  behaviour = Behaviour::neverReports;
  push.deliverVoIPPush(pushWithId("a"));
  device.advance(1s);
  // Only the missing report is complained about. The completion was not called either, but the app
  // is killed before that could count.
  EXPECT_EQ(violations(),
            std::vector<std::string>{"VoIP push was not reported as a new incoming call"});
  EXPECT_EQ(device.appState(), AppState::terminated);
  EXPECT_TRUE(traced("it never posted an incoming call for a VoIP push"));

  // Another process, well behaved this time.
  behaviour = Behaviour::reportsThenCompletesWhenAnswered;
  push.deliverVoIPPush(pushWithId("b"));
  EXPECT_EQ(device.appState(), AppState::background);
  device.advance(1s);
  // One list covers both processes: the second one registers anew and gets its own token, and push
  // a is not delivered to it again.
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token", "push a", "token", "push b"}));
  // Push a was never completed, so a count of zero shows that its open completion went with the
  // killed process.
  EXPECT_EQ(push.openCompletions(), 0u);
  EXPECT_EQ(violations().size(), 1u);
}

TEST_F(PushServiceTest, WaitingPushesGoWithTheirProcess) {
  push.deliverVoIPPush(pushWithId("a"));
  // Comes before the registration is answered, so the push is still waiting and has not reached
  // the app.
  device.terminateApp("the user swiped it away");
  device.advance(1s);
  EXPECT_TRUE(seen->payloads.empty());

  // Launched without a push this time, so any push the new process saw could only be the old one.
  device.launchInBackground();
  device.advance(1s);
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token"})) << "a dropped push came back";
}

// Each case sends one push to a fresh process and gives it a little more than the deadline. The
// last number in a case is how many completions are then still open.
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
    // The push below must launch a new process, or the old one would handle it with the previous
    // case's behaviour. This also clears away the completion that the never-completing case leaves
    // open. The trace is emptied afterwards, so the lines of this ending go too.
    device.terminateApp("next case");
    device.trace().clear();
    behaviour = c.behaviour;
    push.deliverVoIPPush(pushWithId("a"));
    device.advance(push.settings().completionDeadline - 1s);
    if (c.behaviour == Behaviour::neverCompletes) {
      EXPECT_EQ(violations(), std::vector<std::string>{}) << "complained before the deadline";
    }
    // Ends one second past the deadline counted from sending. That second leaves room for the
    // launch and registration that come before the push reaches the app.
    device.advance(2s);
    EXPECT_EQ(violations(), c.violations);
    EXPECT_EQ(push.openCompletions(), c.openAfterwards);
    EXPECT_EQ(device.appState(), AppState::background) << "only an unreported push kills the app";
  }
}

// Off the push service, the service keeps the latest push for the phone, as long as its
// expiration allows, and delivers it when the phone is back.
struct OfflineCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool keep;                         // the push's expiration lets the service keep it
  std::optional<Duration> keptFor;   // absent: no limit
  Duration offlineFor;               // until the phone is back
  std::vector<std::string> appSees;  // what reached the app
  // Null means that the push got through, and the test then looks for the line about a kept push
  // being delivered.
  const char* droppedWhy;            // the drop line's reason, or null
};

// GoogleTest finds this by its name and the argument's type, and so prints the case's name instead
// of its raw bytes.
void PrintTo(const OfflineCase& c, std::ostream* out) {
  *out << c.name;
}

class OfflinePushTest : public PushServiceTest,
                        public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(OfflinePushTest, TheServiceKeepsOnlyWhatTheExpirationAllows) {
  const auto& c = GetParam();
  // The app registers before the phone goes offline, so its token is out of the way and a single
  // push is all that can still come.
  device.openApp();
  device.advance(1s);
  push.setReachable(false);
  PushService::ProviderDelivery delivery;
  delivery.id = "id-a";
  delivery.keep = c.keep;
  if (c.keptFor) {
    // The limit is a point in virtual time, not a length, so it is worked out from the moment of
    // sending. Kept for 30s, a push is delivered after 29s offline and has expired after 31s.
    delivery.keepUntil = device.loop().now() + *c.keptFor;
  }
  push.deliverProviderPush(pushWithId("a"), delivery);
  device.advance(c.offlineFor);
  push.setReachable(true);
  device.advance(1s);
  std::vector<std::string> expected{"token"};
  expected.insert(expected.end(), c.appSees.begin(), c.appSees.end());
  EXPECT_EQ(seenEvents(), expected);
  if (c.droppedWhy != nullptr) {
    // The reason must stand in the same event as the id, so a drop for some other cause does not
    // pass.
    EXPECT_TRUE(trace().has({"VoIP push dropped", "id=id-a", c.droppedWhy}));
  } else {
    EXPECT_TRUE(trace().has({"kept VoIP push delivered", "id=id-a"}));
  }
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Expirations, OfflinePushTest,
    ::testing::Values(
        OfflineCase{"KeptWithoutLimit", true, std::nullopt, 10min, {"push a"}, nullptr},
        OfflineCase{"BackBeforeItExpires", true, 30s, 29s, {"push a"}, nullptr},
        OfflineCase{"ExpiredWhileAway", true, 30s, 31s, {}, "it expired"},
        OfflineCase{"TriedOnceOnly", false, std::nullopt, 1s, {}, "try only once"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PushServiceTest, OffThePushServiceOnlyTheLatestPushIsKeptAndOnlineItGoesStraightOn) {
  device.openApp();
  device.advance(1s);
  push.setReachable(false);
  push.deliverVoIPPush(pushWithId("a"));
  // Takes the place of push a, which is dropped at once and not when the phone comes back.
  push.deliverVoIPPush(pushWithId("b"));
  device.advance(5s);
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token"}));
  EXPECT_TRUE(trace().has({"VoIP push dropped", "a newer push for the app replaces it"}));

  push.setReachable(true);
  device.advance(1s);
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token", "push b"}));
  // Back on the service, pushes are not held any more, and a second return keeps nothing.
  push.setReachable(true);
  push.deliverVoIPPush(pushWithId("c"));
  device.advance(1s);
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"token", "push b", "push c"}));
  EXPECT_EQ(count("phone is back on the push service"), 1u);
}

TEST_F(PushServiceTest, EveryTokenTheServiceIssuedIsKnownAndOnlyTheNewestIsStillValid) {
  // A copy, because the service's current token is about to change and the old one is asked about
  // afterwards.
  const auto boot = *push.token();
  const std::vector<std::uint8_t> second(32, 0x22);
  EXPECT_TRUE(push.standingOf(boot).issued);
  EXPECT_FALSE(push.standingOf(boot).invalidatedAt);
  EXPECT_FALSE(push.standingOf(second).issued);

  device.advance(5s);
  push.issueToken(second);
  // The clock moves only when the test advances it, so this is the very moment of the call above.
  const auto replacedAt = device.loop().now();
  // Issuing a new token ends the old one at that moment, with no separate invalidation.
  EXPECT_EQ(push.standingOf(boot).invalidatedAt, replacedAt);
  EXPECT_FALSE(push.standingOf(second).invalidatedAt);

  device.advance(5s);
  push.invalidateToken();
  // With no successor issued, the newest token ends too, and the service then has none that is
  // valid.
  EXPECT_EQ(push.standingOf(second).invalidatedAt, device.loop().now());
  EXPECT_EQ(push.standingOf(boot).invalidatedAt, replacedAt) << "an old token's time moved";
}

}  // namespace
}  // namespace velto::sim
