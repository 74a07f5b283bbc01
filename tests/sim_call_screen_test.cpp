// The system call screen: first what the app relies on of any call provider (a suite that a
// phone adapter can run too), then what only the simulated phone offers: refusals on demand, its
// rule checks and its trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calls.h"
#include "sim/Device.h"
#include "sim/calls/CallScreen.h"
#include "support/TraceQuery.h"
#include "support/fakes/calls.h"
#include "support/fakes/ui.h"

namespace velto {
namespace {

namespace p = platform;
using sim::Device;
using sim::DeviceOptions;
using sim::Duration;
using sim::SystemCallState;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeCallDelegate;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LineForm;
using testing::ReportCompletion;
using testing::TraceQuery;

// Names parameterised cases after their `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};
inline constexpr CaseName caseName;

p::UUID uuid(std::string_view text) {
  return *p::UUID::fromString(text);
}

const p::UUID kFirst = uuid("6F1C2A8E-0D3B-4C5E-9A7F-1B2C3D4E5F60");
const p::UUID kSecond = uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

p::CallUpdate ringingUpdate() {
  p::CallUpdate update;
  update.setRemoteHandle(p::Handle{p::HandleType::generic, "Velto Vavo"});
  update.setHasVideo(false);
  return update;
}

// ---------------------------------------------------------------------------------------------
// The contract: what the app relies on of any call provider.

// A phone as the contract suite drives it: the provider under test, and the hands of the user and
// of the system around it.
class CallPhone {
 public:
  virtual ~CallPhone() = default;
  virtual std::shared_ptr<p::CallProvider> makeProvider(const p::ProviderConfiguration&) = 0;
  virtual std::shared_ptr<p::DispatchQueue> mainQueue() = 0;
  virtual p::Date now() = 0;
  virtual std::thread::id mainThread() = 0;
  virtual void userAnswers(const p::UUID& id) = 0;
  virtual void userEnds(const p::UUID& id) = 0;
  virtual void systemResets() = 0;
  // Lets the platform do what is due now, or what falls due within `duration`.
  virtual void settle() = 0;
  virtual void letTimePass(Duration duration) = 0;
  virtual Duration actionTimeout() = 0;
  // Fails the test when the platform punished the app for anything.
  virtual void expectNoRuleBroken() = 0;
};

class SimulatedPhone final : public CallPhone {
 public:
  SimulatedPhone() : device_(DeviceOptions{}) {}

  std::shared_ptr<p::CallProvider> makeProvider(const p::ProviderConfiguration& config) override {
    return device_.makeCallProvider(config);
  }
  std::shared_ptr<p::DispatchQueue> mainQueue() override { return device_.mainQueue(); }
  p::Date now() override { return device_.now(); }
  std::thread::id mainThread() override { return std::this_thread::get_id(); }
  void userAnswers(const p::UUID& id) override { device_.callScreen().userAnswers(id); }
  void userEnds(const p::UUID& id) override { device_.callScreen().userEnds(id); }
  void systemResets() override { device_.callScreen().reset(); }
  void settle() override { device_.runUntilIdle(); }
  void letTimePass(Duration duration) override { device_.advance(duration); }
  Duration actionTimeout() override { return device_.callScreen().settings().actionTimeout; }
  void expectNoRuleBroken() override {
    EXPECT_EQ(device_.trace().violations(), 0u) << device_.trace().text();
  }

 private:
  Device device_;
};

struct PhoneFactory {
  std::string name;
  std::function<std::unique_ptr<CallPhone>()> make;
};
void PrintTo(const PhoneFactory& factory, std::ostream* out) {
  *out << factory.name;
}

class CallProviderContract : public ::testing::TestWithParam<PhoneFactory> {
 protected:
  void SetUp() override {
    phone = GetParam().make();
    provider = phone->makeProvider(p::ProviderConfiguration{});
    provider->setDelegate(delegate, phone->mainQueue());
  }
  void TearDown() override { phone->expectNoRuleBroken(); }

  // Reports a call and waits for the system's answer.
  std::optional<p::Error> ring(const p::UUID& id) {
    ReportCompletion completion;
    provider->reportNewIncomingCallWithUUID(id, ringingUpdate(), completion.handler());
    phone->letTimePass(seconds(5));
    EXPECT_EQ(completion.calls, 1);
    return completion.error;
  }

  std::unique_ptr<CallPhone> phone;
  std::shared_ptr<p::CallProvider> provider;
  std::shared_ptr<FakeCallDelegate> delegate = std::make_shared<FakeCallDelegate>();
};

TEST_P(CallProviderContract, ReportCompletesOnceWithoutErrorAndNeverInsideTheCall) {
  ReportCompletion completion;
  provider->reportNewIncomingCallWithUUID(kFirst, ringingUpdate(), completion.handler());
  EXPECT_EQ(completion.calls, 0);
  phone->letTimePass(seconds(30));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, std::nullopt);
}

TEST_P(CallProviderContract, ReportOfAUUIDInUseIsRefused) {
  ASSERT_EQ(ring(kFirst), std::nullopt);
  auto error = ring(kFirst);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, p::IncomingCallErrorDomain);
  EXPECT_EQ(error->code, static_cast<long>(p::IncomingCallError::callUUIDAlreadyExists));
  EXPECT_EQ(ring(kSecond), std::nullopt);
}

TEST_P(CallProviderContract, AnswerArrivesThroughTheQueueOnTheMainThreadForThatCall) {
  ASSERT_EQ(ring(kFirst), std::nullopt);
  phone->userAnswers(kFirst);
  EXPECT_THAT(delegate->events, IsEmpty()) << "delivered inside the user's tap";
  phone->settle();
  ASSERT_THAT(delegate->callbacks(), ElementsAre("performAnswerCallAction"));
  EXPECT_EQ(delegate->events[0].uuid, kFirst);
  EXPECT_EQ(delegate->events[0].thread, phone->mainThread());

  delegate->answers[0]->fulfill();
  phone->letTimePass(phone->actionTimeout() * 2);
  EXPECT_THAT(delegate->callbacks(), ElementsAre("performAnswerCallAction"))
      << "a completed action must not time out";
}

TEST_P(CallProviderContract, EndArrivesForThatCall) {
  ASSERT_EQ(ring(kFirst), std::nullopt);
  phone->userEnds(kFirst);
  phone->settle();
  ASSERT_THAT(delegate->callbacks(), ElementsAre("performEndCallAction"));
  EXPECT_EQ(delegate->ends[0]->callUUID(), kFirst);
  delegate->ends[0]->fulfill();
  phone->settle();
}

TEST_P(CallProviderContract, UncompletedActionTimesOutOnce) {
  ASSERT_EQ(ring(kFirst), std::nullopt);
  phone->userAnswers(kFirst);
  phone->settle();
  phone->letTimePass(phone->actionTimeout() * 3);
  ASSERT_THAT(delegate->callbacks(),
              ElementsAre("performAnswerCallAction", "timedOutPerformingAction"));
  EXPECT_EQ(delegate->timedOut[0]->callUUID(), kFirst);
  EXPECT_EQ(delegate->events[1].thread, phone->mainThread());
}

TEST_P(CallProviderContract, ResetEndsEveryCallAndTellsTheDelegate) {
  ASSERT_EQ(ring(kFirst), std::nullopt);
  ASSERT_EQ(ring(kSecond), std::nullopt);
  phone->userAnswers(kFirst);
  phone->settle();

  phone->systemResets();
  EXPECT_THAT(delegate->callbacks(), ElementsAre("performAnswerCallAction"));
  phone->settle();
  EXPECT_THAT(delegate->callbacks(), ElementsAre("performAnswerCallAction", "providerDidReset"));

  // The held action belongs to a call that is gone: completing it is harmless.
  delegate->answers[0]->fulfill();
  // Both calls are gone, so their identifiers are free again.
  EXPECT_EQ(ring(kFirst), std::nullopt);
  EXPECT_EQ(ring(kSecond), std::nullopt);
}

TEST_P(CallProviderContract, EndingACallTheSystemDoesNotKnowIsIgnored) {
  provider->reportCallWithUUID(kFirst, phone->now(), p::CallEndedReason::remoteEnded);
  phone->settle();
  EXPECT_THAT(delegate->events, IsEmpty());
  EXPECT_EQ(ring(kFirst), std::nullopt);
}

TEST_P(CallProviderContract, DelegateIsHeldWeakly) {
  std::weak_ptr<FakeCallDelegate> weak = delegate;
  delegate.reset();
  EXPECT_TRUE(weak.expired());
}

INSTANTIATE_TEST_SUITE_P(Phones, CallProviderContract,
                         ::testing::Values(PhoneFactory{
                             "Simulator", [] { return std::make_unique<SimulatedPhone>(); }}),
                         caseName);

// ---------------------------------------------------------------------------------------------
// The simulated phone's own behaviour.

class SimCallScreenTest : public ::testing::Test {
 protected:
  explicit SimCallScreenTest(DeviceOptions options = {}) : device(std::move(options)) {}

  void SetUp() override {
    provider = device.makeCallProvider(p::ProviderConfiguration{});
    provider->setDelegate(delegate, device.mainQueue());
  }

  // Reports a call and lets the system answer the report.
  void ring(const p::UUID& id) {
    provider->reportNewIncomingCallWithUUID(id, ringingUpdate(), [](std::optional<p::Error>) {});
    device.advance(screen().settings().reportLatency);
  }

  // A ringing call answered by the user, its action delivered and held by the delegate.
  std::shared_ptr<p::AnswerCallAction> answered(const p::UUID& id) {
    ring(id);
    EXPECT_TRUE(screen().userAnswers(id));
    device.runUntilIdle();
    return delegate->answers.empty() ? nullptr : delegate->answers.back();
  }

  SystemCallState state(const p::UUID& id) { return screen().call(id).value().state; }

  sim::CallScreen& screen() { return device.callScreen(); }

  // The events of that name, as "→ event key=value", without their time.
  std::vector<std::string> lines(std::string_view event) const {
    return TraceQuery(device.trace(), LineForm::untimed).event(event).lines();
  }
  std::vector<std::string> violations() const {
    return TraceQuery(device.trace(), LineForm::untimed)
        .direction(sim::Direction::violation)
        .lines();
  }

  Device device;
  std::shared_ptr<p::CallProvider> provider;
  std::shared_ptr<FakeCallDelegate> delegate = std::make_shared<FakeCallDelegate>();
};

// With the app process running, for the rules that only apply to a live app.
class SimCallScreenAppTest : public SimCallScreenTest {
 protected:
  static DeviceOptions withApp() {
    DeviceOptions options;
    options.makeAppDelegate = [] { return std::make_shared<FakeApp>(); };
    return options;
  }
  SimCallScreenAppTest() : SimCallScreenTest(withApp()) {}

  void SetUp() override {
    device.launchInBackground();
    ASSERT_TRUE(device.appRunning());
    SimCallScreenTest::SetUp();
  }
};

TEST_F(SimCallScreenTest, ProviderKeepsAndTracesItsConfiguration) {
  p::ProviderConfiguration config;
  config.setMaximumCallsPerCallGroup(1);
  config.setMaximumCallGroups(1);
  config.setSupportedHandleTypes({p::HandleType::generic, p::HandleType::emailAddress});
  config.setSupportsVideo(true);
  config.setIncludesCallsInRecents(false);
  auto second = device.makeCallProvider(config);

  EXPECT_EQ(screen().configuration(), config);
  EXPECT_EQ(lines("makeProvider").back(),
            "→ makeProvider maxCallsPerGroup=1 maxGroups=1 handleTypes=generic,emailAddress "
            "video=yes recents=no");
  EXPECT_THAT(lines("setDelegate"), ElementsAre("→ setDelegate delegate=set queue=main"));
}

TEST_F(SimCallScreenTest, ReportIsTracedWithHandleAndEveryFlag) {
  p::CallUpdate update = ringingUpdate();
  update.setSupportsHolding(true);
  update.setSupportsDTMF(false);
  provider->reportNewIncomingCallWithUUID(kFirst, update, [](std::optional<p::Error>) {});
  p::CallUpdate bare;
  provider->reportNewIncomingCallWithUUID(kSecond, bare, [](std::optional<p::Error>) {});

  EXPECT_THAT(lines("reportNewIncomingCall"),
              ElementsAre("→ reportNewIncomingCall uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 "
                          "handleType=generic handle=\"Velto Vavo\" video=no holding=yes "
                          "grouping=unset ungrouping=unset dtmf=no",
                          "→ reportNewIncomingCall uuid=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d "
                          "handle=unset video=unset holding=unset grouping=unset "
                          "ungrouping=unset dtmf=unset"));
  EXPECT_EQ(screen().reportCount(), 2u);
  ASSERT_EQ(screen().calls().size(), 2u);
  EXPECT_EQ(screen().calls()[0].update, update);
  EXPECT_EQ(screen().calls()[0].state, SystemCallState::ringing);
}

struct CompletionThreadCase {
  const char* name;
  bool onSystemThread;
  const char* traced;
};
void PrintTo(const CompletionThreadCase& c, std::ostream* out) {
  *out << c.name;
}

class CompletionThreadTest : public SimCallScreenTest,
                             public ::testing::WithParamInterface<CompletionThreadCase> {};

TEST_P(CompletionThreadTest, CompletionRunsAfterTheLatencyOnTheChosenThread) {
  screen().settings().reportLatency = milliseconds(750);
  screen().settings().completionsOnSystemThread = GetParam().onSystemThread;
  ReportCompletion completion;
  provider->reportNewIncomingCallWithUUID(kFirst, ringingUpdate(), completion.handler());
  EXPECT_EQ(screen().reportCount(), 1u);

  device.advance(milliseconds(749));
  EXPECT_EQ(completion.calls, 0);
  EXPECT_EQ(screen().answeredReportCount(), 0u);
  device.advance(milliseconds(1));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(screen().answeredReportCount(), 1u);
  EXPECT_EQ(completion.thread != std::this_thread::get_id(), GetParam().onSystemThread);
  EXPECT_THAT(lines("reportNewIncomingCall completion"),
              ElementsAre(std::string("← reportNewIncomingCall completion "
                                      "uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 result=ok ") +
                          GetParam().traced));
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CompletionThreadTest,
    ::testing::Values(CompletionThreadCase{"SystemThread", true, "thread=system"},
                      CompletionThreadCase{"MainThread", false, "thread=main"}),
    caseName);

struct RefusalCase {
  const char* name;
  p::IncomingCallError code;
  const char* traced;
};
void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusalTest : public SimCallScreenTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedOnDemandWithItsCodeOnce) {
  screen().refuseNextReport(GetParam().code);
  ReportCompletion refused;
  provider->reportNewIncomingCallWithUUID(kFirst, ringingUpdate(), refused.handler());
  device.advance(seconds(1));

  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->domain, p::IncomingCallErrorDomain);
  EXPECT_EQ(refused.error->code, static_cast<long>(GetParam().code));
  EXPECT_FALSE(refused.error->localizedDescription.empty());
  EXPECT_EQ(screen().call(kFirst), std::nullopt) << "a refused call is not on the screen";
  EXPECT_THAT(lines("reportNewIncomingCall completion").back(),
              HasSubstr(std::string("result=error domain=CXErrorDomainIncomingCall code=") +
                        GetParam().traced + " thread=system"));

  // The refusal was for that report only.
  ReportCompletion accepted;
  provider->reportNewIncomingCallWithUUID(kFirst, ringingUpdate(), accepted.handler());
  device.advance(seconds(1));
  EXPECT_EQ(accepted.calls, 1);
  EXPECT_EQ(accepted.error, std::nullopt);
  EXPECT_EQ(state(kFirst), SystemCallState::ringing);
  EXPECT_EQ(screen().answeredReportCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RefusalTest,
    ::testing::Values(RefusalCase{"Unknown", p::IncomingCallError::unknown, "unknown(0)"},
                      RefusalCase{"Unentitled", p::IncomingCallError::unentitled, "unentitled(1)"},
                      RefusalCase{"CallUUIDAlreadyExists",
                                  p::IncomingCallError::callUUIDAlreadyExists,
                                  "callUUIDAlreadyExists(2)"},
                      RefusalCase{"FilteredByDoNotDisturb",
                                  p::IncomingCallError::filteredByDoNotDisturb,
                                  "filteredByDoNotDisturb(3)"},
                      RefusalCase{"FilteredByBlockList", p::IncomingCallError::filteredByBlockList,
                                  "filteredByBlockList(4)"}),
    caseName);

TEST_F(SimCallScreenTest, UUIDIsInUseUntilItsCallEnds) {
  ring(kFirst);
  ReportCompletion again;
  provider->reportNewIncomingCallWithUUID(kFirst, ringingUpdate(), again.handler());
  device.advance(seconds(1));
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->code, static_cast<long>(p::IncomingCallError::callUUIDAlreadyExists));
  EXPECT_EQ(screen().calls().size(), 1u);

  provider->reportCallWithUUID(kFirst, device.now(), p::CallEndedReason::unanswered);
  ReportCompletion afterEnd;
  provider->reportNewIncomingCallWithUUID(kFirst, ringingUpdate(), afterEnd.handler());
  device.advance(seconds(1));
  EXPECT_EQ(afterEnd.error, std::nullopt);
  EXPECT_EQ(state(kFirst), SystemCallState::ringing) << "the newest call with that UUID";
  EXPECT_EQ(screen().calls().size(), 2u);
}

TEST_F(SimCallScreenTest, ReportedEndIsTracedWithReasonAndTime) {
  ring(kFirst);
  device.advance(milliseconds(2200));  // 2.5 s since boot with the report's 300 ms
  provider->reportCallWithUUID(kFirst, device.now(), p::CallEndedReason::unanswered);
  provider->reportCallWithUUID(kFirst, device.now(), p::CallEndedReason::failed);
  provider->reportCallWithUUID(kSecond, device.now(), p::CallEndedReason::remoteEnded);

  auto call = screen().call(kFirst).value();
  EXPECT_EQ(call.state, SystemCallState::ended);
  EXPECT_EQ(call.endedReason, p::CallEndedReason::unanswered) << "a second end changes nothing";
  EXPECT_EQ(screen().call(kSecond), std::nullopt);
  EXPECT_THAT(lines("reportCallWithUUID"),
              ElementsAre("→ reportCallWithUUID uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 "
                          "reason=unanswered(3) endedAt=00:02.500",
                          "→ reportCallWithUUID uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 "
                          "reason=failed(1) endedAt=00:02.500 ignored=\"already ended\"",
                          "→ reportCallWithUUID uuid=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d "
                          "reason=remoteEnded(2) endedAt=00:02.500 ignored=\"unknown call\""));
  device.runUntilIdle();
  EXPECT_THAT(delegate->events, IsEmpty());
}

TEST_F(SimCallScreenTest, AnswerPicksTheRingingCall) {
  EXPECT_FALSE(screen().userAnswers());
  EXPECT_THAT(lines("user taps Answer"),
              ElementsAre("• user taps Answer result=\"nothing to answer\""));

  ring(kFirst);
  ring(kSecond);
  EXPECT_TRUE(screen().userAnswers());
  EXPECT_EQ(state(kSecond), SystemCallState::connecting) << "the newest ringing call";
  EXPECT_EQ(state(kFirst), SystemCallState::ringing);
  EXPECT_FALSE(screen().userAnswers(kSecond)) << "no longer ringing";
  EXPECT_TRUE(screen().userAnswers(kFirst));
  device.runUntilIdle();

  EXPECT_EQ(delegate->events.size(), 2u);
  EXPECT_EQ(delegate->answers[0]->callUUID(), kSecond);
  EXPECT_EQ(delegate->answers[1]->callUUID(), kFirst);
  EXPECT_EQ(lines("performAnswerCallAction").front(),
            "← performAnswerCallAction uuid=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
}

TEST_F(SimCallScreenTest, EndDeclinesARingingCallAndEndsAnAnsweredOne) {
  EXPECT_FALSE(screen().userEnds());
  ring(kFirst);
  auto answer = answered(kSecond);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(screen().userEnds(kFirst));
  EXPECT_TRUE(screen().userEnds(kSecond));
  device.runUntilIdle();

  EXPECT_THAT(lines("user taps Decline"),
              ElementsAre("• user taps Decline uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60"));
  EXPECT_THAT(lines("user taps End"),
              ElementsAre("• user taps End result=\"nothing to end\"",
                          "• user taps End uuid=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  ASSERT_EQ(delegate->ends.size(), 2u);
  EXPECT_EQ(delegate->ends[0]->callUUID(), kFirst);
  EXPECT_EQ(delegate->ends[1]->callUUID(), kSecond);
  answer->fulfill();
  delegate->ends[0]->fulfill();
  delegate->ends[1]->fulfill();
  EXPECT_FALSE(screen().userEnds()) << "every call has ended";
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenTest, DeclineActsOnlyOnARingingCall) {
  // Nothing rings: the tap is traced and nothing is asked of the app.
  EXPECT_FALSE(screen().userDeclines());
  EXPECT_FALSE(screen().userDeclines(kFirst));

  // An answered call has no Decline button, even when it is the newest call.
  ring(kFirst);
  auto answer = answered(kSecond);
  ASSERT_TRUE(answer);
  answer->fulfill();
  EXPECT_FALSE(screen().userDeclines(kSecond));
  device.runUntilIdle();
  EXPECT_THAT(delegate->ends, IsEmpty());
  EXPECT_EQ(state(kSecond), SystemCallState::active);

  // Without a UUID it is the ringing call that is declined, not the newer answered one.
  EXPECT_TRUE(screen().userDeclines());
  device.runUntilIdle();
  ASSERT_EQ(delegate->ends.size(), 1u);
  EXPECT_EQ(delegate->ends[0]->callUUID(), kFirst);
  delegate->ends[0]->fulfill();
  EXPECT_EQ(state(kFirst), SystemCallState::ended);
  EXPECT_EQ(state(kSecond), SystemCallState::active);
  EXPECT_FALSE(screen().userDeclines(kFirst)) << "already ended";

  EXPECT_THAT(lines("user taps Decline"),
              ElementsAre("• user taps Decline result=\"nothing to decline\"",
                          "• user taps Decline uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 "
                          "result=\"nothing to decline\"",
                          "• user taps Decline uuid=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d "
                          "result=\"nothing to decline\"",
                          "• user taps Decline uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60",
                          "• user taps Decline uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 "
                          "result=\"nothing to decline\""));
  EXPECT_THAT(lines("user taps End"), IsEmpty());
  EXPECT_THAT(lines("performEndCallAction"),
              ElementsAre("← performEndCallAction uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60"));
  EXPECT_THAT(violations(), IsEmpty());
}

struct OutcomeCase {
  const char* name;
  bool answer;  // else an end action on an answered call
  bool fulfill;
  SystemCallState after;
};
void PrintTo(const OutcomeCase& c, std::ostream* out) {
  *out << c.name;
}

class OutcomeTest : public SimCallScreenTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, CompletionDecidesTheCallsState) {
  const auto& c = GetParam();
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  EXPECT_EQ(state(kFirst), SystemCallState::connecting);
  std::shared_ptr<p::CallAction> action = answer;
  if (!c.answer) {
    answer->fulfill();
    screen().userEnds(kFirst);
    device.runUntilIdle();
    ASSERT_EQ(delegate->ends.size(), 1u);
    action = delegate->ends[0];
  }
  c.fulfill ? action->fulfill() : action->fail();
  EXPECT_EQ(state(kFirst), c.after);
  EXPECT_EQ(
      lines(c.fulfill ? "fulfill" : "fail").back(),
      std::string(c.fulfill ? "→ fulfill" : "→ fail") + " action=" + (c.answer ? "answer" : "end") +
          " uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 call=" + std::string(sim::toString(c.after)));
  device.advance(seconds(30));
  EXPECT_THAT(delegate->timedOut, IsEmpty());
  EXPECT_THAT(violations(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, OutcomeTest,
    ::testing::Values(OutcomeCase{"AnswerFulfilled", true, true, SystemCallState::active},
                      OutcomeCase{"AnswerFailed", true, false, SystemCallState::ended},
                      OutcomeCase{"EndFulfilled", false, true, SystemCallState::ended},
                      OutcomeCase{"EndFailed", false, false, SystemCallState::active}),
    caseName);

struct TwiceCase {
  const char* name;
  bool first;  // fulfil, else fail
  bool second;
};
void PrintTo(const TwiceCase& c, std::ostream* out) {
  *out << c.name;
}

class DoubleCompletionTest : public SimCallScreenTest,
                             public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(DoubleCompletionTest, SecondCompletionDoesNothingAndBreaksTheRule) {
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  GetParam().first ? answer->fulfill() : answer->fail();
  const auto settled = state(kFirst);
  GetParam().second ? answer->fulfill() : answer->fail();
  EXPECT_EQ(state(kFirst), settled);
  EXPECT_THAT(violations(), ElementsAre("!! action completed twice action=answer "
                                        "uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60"));
}

INSTANTIATE_TEST_SUITE_P(Pairs, DoubleCompletionTest,
                         ::testing::Values(TwiceCase{"FulfilFulfil", true, true},
                                           TwiceCase{"FulfilFail", true, false},
                                           TwiceCase{"FailFulfil", false, true}),
                         caseName);

TEST_F(SimCallScreenTest, TimeOutIsDeliveredOnceAndLaterCompletionIsIgnored) {
  screen().settings().actionTimeout = seconds(3);
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  device.advance(milliseconds(2999));
  EXPECT_THAT(delegate->timedOut, IsEmpty());
  device.advance(milliseconds(1));
  ASSERT_EQ(delegate->timedOut.size(), 1u);
  EXPECT_EQ(delegate->timedOut[0], answer) << "the very action the app holds";
  EXPECT_EQ(state(kFirst), SystemCallState::ended) << "the system gave up on the answer";
  EXPECT_THAT(lines("timedOutPerformingAction"),
              ElementsAre("← timedOutPerformingAction action=answer "
                          "uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60"));
  device.advance(seconds(60));
  EXPECT_EQ(delegate->timedOut.size(), 1u);
  EXPECT_THAT(violations(), IsEmpty());

  // An app ending the call after the time-out fails the held answer: ignored, not punished.
  answer->fail();
  EXPECT_THAT(violations(), IsEmpty());
  EXPECT_THAT(lines("fail"),
              ElementsAre("→ fail action=answer "
                          "uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 ignored=\"timed out\""));
}

// The system keeps the actions it hands out: one the app lets go of breaks no rule, it times out.
TEST_F(SimCallScreenAppTest, DroppedActionTimesOut) {
  delegate->keepActions = false;
  ring(kFirst);
  screen().userEnds(kFirst);
  device.runUntilIdle();
  EXPECT_THAT(delegate->callbacks(), ElementsAre("performEndCallAction"));
  device.advance(screen().settings().actionTimeout - milliseconds(1));
  EXPECT_THAT(delegate->timedOut, IsEmpty());
  device.advance(milliseconds(1));
  EXPECT_THAT(delegate->callbacks(),
              ElementsAre("performEndCallAction", "timedOutPerformingAction"));
  ASSERT_EQ(delegate->timedOut.size(), 1u);
  EXPECT_EQ(delegate->timedOut[0]->callUUID(), kFirst);
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenAppTest, CompletedOrTimedOutActionMayBeDropped) {
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  answer->fulfill();
  delegate->answers.clear();
  answer.reset();

  answer = answered(kSecond);
  ASSERT_TRUE(answer);
  device.advance(seconds(11));
  ASSERT_EQ(delegate->timedOut.size(), 1u);
  delegate->answers.clear();
  delegate->timedOut.clear();
  answer.reset();
  device.runUntilIdle();
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenTest, DroppedActionIsNoFaultWithoutARunningApp) {
  delegate->keepActions = false;
  ring(kFirst);
  screen().userAnswers(kFirst);
  device.runUntilIdle();
  EXPECT_THAT(delegate->callbacks(), ElementsAre("performAnswerCallAction"));
  EXPECT_THAT(violations(), IsEmpty());
}

// The call service takes calls from any thread, as the platform does.
TEST_F(SimCallScreenTest, ReportsAndCompletionsFromOtherThreadsAreTaken) {
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  std::thread([&] { answer->fulfill(); }).join();
  EXPECT_EQ(state(kFirst), SystemCallState::active);

  ReportCompletion completion;
  std::thread([&] {
    provider->reportNewIncomingCallWithUUID(kSecond, ringingUpdate(), completion.handler());
  }).join();
  device.advance(seconds(1));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenTest, ResetEndsEverythingVoidsActionsAndTellsTheDelegate) {
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  ring(kSecond);
  screen().userEnds(kSecond);
  screen().reset();
  EXPECT_EQ(state(kFirst), SystemCallState::ended);
  EXPECT_EQ(state(kSecond), SystemCallState::ended);
  EXPECT_THAT(lines("system resets the call provider"),
              ElementsAre("• system resets the call provider ended=2"));
  device.runUntilIdle();
  // The end tapped just before the reset was still on its way: the reset overtakes it.
  EXPECT_THAT(delegate->callbacks(), ElementsAre("performAnswerCallAction", "providerDidReset"));

  answer->fulfill();
  EXPECT_EQ(state(kFirst), SystemCallState::ended);
  EXPECT_THAT(lines("fulfill"), ElementsAre("→ fulfill action=answer "
                                            "uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60 "
                                            "ignored=\"the provider was reset\""));
  device.advance(seconds(30));
  EXPECT_THAT(delegate->timedOut, IsEmpty()) << "void actions do not time out";
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenTest, WithNobodyToTellTheSystemEndsTheCall) {
  ring(kFirst);
  ring(kSecond);
  delegate.reset();
  screen().userAnswers(kFirst);
  device.runUntilIdle();
  screen().reset();
  device.runUntilIdle();

  EXPECT_EQ(state(kFirst), SystemCallState::ended);
  EXPECT_THAT(lines("system has nobody to tell"),
              ElementsAre("• system has nobody to tell callback=performAnswerCallAction "
                          "uuid=6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60",
                          "• system has nobody to tell callback=providerDidReset"));
  EXPECT_THAT(lines("performAnswerCallAction"), IsEmpty());
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenTest, DelegateGoneBeforeDeliveryIsNobodyToTell) {
  ring(kFirst);
  screen().userEnds(kFirst);
  delegate.reset();  // after the tap, before the queue runs
  device.runUntilIdle();
  EXPECT_EQ(state(kFirst), SystemCallState::ended);
  EXPECT_EQ(lines("system has nobody to tell").size(), 1u);
  EXPECT_THAT(violations(), IsEmpty());
}

TEST_F(SimCallScreenAppTest, EndOfTheAppProcessEndsItsCallsAndForgetsItsActions) {
  auto answer = answered(kFirst);
  ASSERT_TRUE(answer);
  ReportCompletion pending;
  provider->reportNewIncomingCallWithUUID(kSecond, ringingUpdate(), pending.handler());
  EXPECT_EQ(screen().reportCount(), 2u);

  device.terminateApp("test");
  EXPECT_EQ(state(kFirst), SystemCallState::ended);
  EXPECT_EQ(state(kSecond), SystemCallState::ended);
  EXPECT_EQ(screen().reportCount(), 0u) << "counts are per process";
  EXPECT_THAT(lines("system ends the calls of the ended app"),
              ElementsAre("• system ends the calls of the ended app calls=2"));

  // What the dead process held is inert: no completion, no time-out, no rule broken.
  delegate->answers.clear();
  answer.reset();
  device.advance(seconds(30));
  EXPECT_EQ(pending.calls, 0);
  EXPECT_THAT(delegate->timedOut, IsEmpty());
  EXPECT_FALSE(screen().userAnswers());
  EXPECT_THAT(violations(), IsEmpty());
}

}  // namespace
}  // namespace velto
