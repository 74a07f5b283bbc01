// What the app relies on of any push registry, written against the platform's interfaces only (a
// suite that a phone adapter can run too), then run on the simulated push service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calls.h"
#include "platform/push.h"
#include "sim/Device.h"
#include "sim/calls/CallScreen.h"
#include "sim/push/PushService.h"
#include "support/fakes/foundation.h"
#include "support/fakes/push.h"

namespace velto {
namespace {

namespace p = platform;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Duration = std::chrono::system_clock::duration;
using Token = std::vector<std::uint8_t>;
using testing::CountingQueue;
using testing::FakePushDelegate;

// A phone as the contract suite drives it: the registry under test, and the hands of the push
// service around it.
class PushPhone {
 public:
  // Virtual because the fixture owns the phone through a pointer to this interface.
  virtual ~PushPhone() = default;
  // The registry has to deliver to its delegate through this queue, and the tests count what
  // passes through it to prove that.
  virtual std::shared_ptr<p::PushRegistry> makeRegistry(
      std::shared_ptr<p::DispatchQueue> queue) = 0;
  // A provider to report pushes as calls with.
  virtual std::shared_ptr<p::CallProvider> makeCallProvider() = 0;
  virtual std::shared_ptr<p::DispatchQueue> mainQueue() = 0;
  // Compared with the thread recorded for each delegate callback.
  virtual std::thread::id mainThread() = 0;
  // The three service calls must return before the delegate hears anything. A test calls settle()
  // or letTimePass() to let the delivery happen.
  virtual void serviceIssuesToken(const Token& token) = 0;
  virtual void serviceInvalidatesToken() = 0;
  virtual void servicePushes(const p::JSONObject& payload) = 0;
  // Lets the platform do what is due now, or what falls due within `duration`.
  virtual void settle() = 0;
  virtual void letTimePass(Duration duration) = 0;
  // How many times the platform punished the app so far.
  virtual std::size_t rulesBroken() = 0;
};

// Holds a function instead of a phone, because a new phone is needed for each test and again
// whenever restart() runs.
struct PushPhoneFactory {
  std::string name;
  std::function<std::unique_ptr<PushPhone>()> make;
};
// GoogleTest finds this by argument lookup and shows the name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const PushPhoneFactory& factory, std::ostream* out) {
  *out << factory.name;
}

p::JSONObject pushWithId(const std::string& id) {
  return p::JSONObject{{"id", id}};
}

// Public: the completion rule's cases act through it.
class PushRegistryContract : public ::testing::TestWithParam<PushPhoneFactory> {
 public:
  // The phone comes first, since the queue, the registry and the provider are all obtained from
  // it. The delegate is set before any push type is asked for, so no callback can come too early
  // to be seen. By default a push is handled the right way, and a test that wants otherwise
  // replaces onPush.
  void SetUp() override {
    phone = GetParam().make();
    queue = std::make_shared<CountingQueue>(phone->mainQueue());
    registry = phone->makeRegistry(queue);
    registry->setDelegate(delegate);
    provider = phone->makeCallProvider();
    delegate->onPush = [this](std::function<void()> completion) {
      reportThen(std::move(completion));
    };
  }

  // Lets go of what came from the phone before the phone itself, then builds everything again
  // through SetUp(). The new delegate starts with nothing recorded and is not registered for
  // pushes, so callers follow this with registerForVoIP().
  void restart() {
    registry.reset();
    provider.reset();
    queue.reset();
    phone.reset();  // one phone at a time
    delegate = std::make_shared<FakePushDelegate>();
    SetUp();
  }

  // Registers for VoIP pushes and waits for the token.
  void registerForVoIP() {
    registry->setDesiredPushTypes({p::PushType::voIP});
    phone->letTimePass(seconds(5));
    ASSERT_THAT(delegate->seen->callbacks(), ElementsAre("didUpdatePushCredentials"));
    // The token's own callback and queue use are wiped, so a test that starts here counts just
    // what it causes. The recorded tokens stay, which is why a later check looks at the last one.
    delegate->seen->events.clear();
    queue->count = 0;
  }

  // The right way: the push is reported as a call at once, and completed once the system
  // answered the report (on whichever thread that answer comes).
  void reportThen(std::function<void()> completion) {
    // The answer's error is ignored on purpose of the rule: a refused report must still lead to
    // the completion, or the push would stay open.
    provider->reportNewIncomingCallWithUUID(
        nextCall(), p::CallUpdate{},
        [completion = std::move(completion)](std::optional<p::Error>) { completion(); });
  }

  // Gives a different identifier on each call. The fixed text ends in ten digits of the last group
  // and the number adds two, so the first is ...000000000010. Counting may go up to 99, which is
  // 90 calls; a third digit would make the text too long to parse and leave nothing to
  // dereference.
  p::UUID nextCall() {
    return *p::UUID::fromString("00000000-0000-4000-8000-0000000000" +
                                std::to_string(10 + calls++));
  }

  // Declared first and so destroyed last, after the registry, provider and queue that came from
  // it.
  std::unique_ptr<PushPhone> phone;
  std::shared_ptr<CountingQueue> queue;
  std::shared_ptr<p::PushRegistry> registry;
  std::shared_ptr<p::CallProvider> provider;
  std::shared_ptr<FakePushDelegate> delegate = std::make_shared<FakePushDelegate>();
  // Not set back by restart(), so identifiers stay distinct within a whole test.
  int calls = 0;
};

TEST_P(PushRegistryContract, TheTokenComesOnlyOnceVoIPIsDesiredThroughTheQueueGiven) {
  // Time passes once before any request and once after an empty one, so neither silence nor an
  // empty set may bring a token.
  phone->letTimePass(seconds(5));
  registry->setDesiredPushTypes({});
  phone->letTimePass(seconds(5));
  EXPECT_THAT(delegate->seen->events, IsEmpty()) << "a token before VoIP pushes were asked for";

  registry->setDesiredPushTypes({p::PushType::voIP});
  EXPECT_THAT(delegate->seen->events, IsEmpty()) << "delivered inside the registration call";
  phone->letTimePass(seconds(5));
  ASSERT_THAT(delegate->seen->callbacks(), ElementsAre("didUpdatePushCredentials"));
  EXPECT_FALSE(delegate->seen->tokens[0].empty());
  EXPECT_EQ(delegate->seen->events[0].thread, phone->mainThread());
  // One delivery, one pass through the queue: the token did not reach the delegate by another way.
  EXPECT_EQ(queue->count, 1);
  EXPECT_EQ(phone->rulesBroken(), 0u);
}

TEST_P(PushRegistryContract, ANewTokenAndAnInvalidationReachTheRegisteredDelegate) {
  registerForVoIP();
  const Token fresh{0x12, 0x34, 0x56, 0x78};
  phone->serviceIssuesToken(fresh);
  phone->settle();
  phone->serviceInvalidatesToken();
  EXPECT_THAT(delegate->seen->callbacks(), ElementsAre("didUpdatePushCredentials"))
      << "the invalidation came inside the service's call";
  phone->settle();

  EXPECT_THAT(delegate->seen->callbacks(),
              ElementsAre("didUpdatePushCredentials", "didInvalidatePushTokenForType"));
  EXPECT_EQ(delegate->seen->tokens.back(), fresh);
  // One for the new token and one for the invalidation, as registerForVoIP() set the count back to
  // zero.
  EXPECT_EQ(queue->count, 2);
  for (const auto& event : delegate->seen->events) {
    EXPECT_EQ(event.thread, phone->mainThread()) << event.callback;
  }
  EXPECT_EQ(phone->rulesBroken(), 0u);
}

TEST_P(PushRegistryContract, AVoIPPushReachesTheDelegateThroughTheQueueGiven) {
  registerForVoIP();
  phone->servicePushes(pushWithId("a"));
  EXPECT_THAT(delegate->seen->events, IsEmpty()) << "delivered inside the service's call";
  phone->settle();

  ASSERT_THAT(delegate->seen->callbacks(), ElementsAre("didReceiveIncomingPush"));
  EXPECT_THAT(delegate->seen->payloads, ElementsAre(pushWithId("a")));
  EXPECT_EQ(delegate->seen->events[0].thread, phone->mainThread());
  EXPECT_EQ(queue->count, 1);
  // A minute goes by before the check, so that a penalty that falls due later than the push would
  // show as well.
  phone->letTimePass(seconds(60));
  EXPECT_EQ(phone->rulesBroken(), 0u);
}

TEST_P(PushRegistryContract, TheCompletionRule) {
  struct Case {
    const char* name;
    // The fixture is passed in, so the handlers need no captures and can stand in a table built
    // before any push.
    std::function<void(PushRegistryContract&, std::function<void()>)> handle;
    bool breaksARule;
  };
  const Case cases[] = {
      {"reported at once, completed once the report was answered",
       [](PushRegistryContract& t, std::function<void()> completion) {
         t.reportThen(std::move(completion));
       },
       false},
      {"reported and completed at once",
       [](PushRegistryContract& t, std::function<void()> completion) {
         // Here the completion does not wait for the system's answer; having made the report first
         // is enough.
         t.provider->reportNewIncomingCallWithUUID(t.nextCall(), p::CallUpdate{},
                                                   [](std::optional<p::Error>) {});
         completion();
       },
       false},
      {"never reported", [](PushRegistryContract&, std::function<void()>) {}, true},
      {"completed before it was reported",
       [](PushRegistryContract& t, std::function<void()> completion) {
         completion();
         t.reportThen([] {});
       },
       true},
      {"completed twice",
       [](PushRegistryContract& t, std::function<void()> completion) {
         // The completion is copied into the answer's callback, where both calls happen after a
         // proper report. The second call alone is what breaks the rule.
         t.reportThen([completion] {
           completion();
           completion();
         });
       },
       true},
      {"reported, never completed",
       [](PushRegistryContract& t, std::function<void()>) { t.reportThen([] {}); }, true},
  };
  registerForVoIP();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, because restart() puts a new delegate with the default handling in place.
    // Holding c by reference is fine, as the table outlives the loop.
    delegate->onPush = [this, &c](std::function<void()> completion) {
      c.handle(*this, std::move(completion));
    };
    const std::size_t before = phone->rulesBroken();
    phone->servicePushes(pushWithId(c.name));
    phone->letTimePass(seconds(60));
    // Asks whether the number grew, not by how much, since a phone may punish one mistake more
    // than once.
    EXPECT_EQ(phone->rulesBroken() > before, c.breaksARule);
    if (c.breaksARule) {
      // A phone may end the app for it: start again on a fresh phone.
      restart();
      registerForVoIP();
    }
  }
}

// The fixture's pointer is the one strong reference the test knows of, so expiry proves that the
// registry kept none. The token that then falls due finds no delegate, and that must pass without
// a broken rule.
TEST_P(PushRegistryContract, TheDelegateIsHeldWeakly) {
  std::weak_ptr<FakePushDelegate> weak = delegate;
  delegate.reset();
  EXPECT_TRUE(weak.expired());
  registry->setDesiredPushTypes({p::PushType::voIP});
  phone->letTimePass(seconds(5));
  EXPECT_EQ(phone->rulesBroken(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The simulated phone's push service under the contract.

class SimulatedPushPhone final : public PushPhone {
 public:
  SimulatedPushPhone() : device_(sim::DeviceOptions{}) {}

  std::shared_ptr<p::PushRegistry> makeRegistry(std::shared_ptr<p::DispatchQueue> queue) override {
    return device_.makePushRegistry(std::move(queue));
  }
  std::shared_ptr<p::CallProvider> makeCallProvider() override {
    return device_.makeCallProvider(p::ProviderConfiguration{});
  }
  std::shared_ptr<p::DispatchQueue> mainQueue() override { return device_.mainQueue(); }
  // The simulated device does its main-thread work inside settle() and letTimePass(), on the
  // thread that calls them, so the test's own thread is the main one.
  std::thread::id mainThread() override { return std::this_thread::get_id(); }
  void serviceIssuesToken(const Token& token) override { device_.pushService().issueToken(token); }
  void serviceInvalidatesToken() override { device_.pushService().invalidateToken(); }
  void servicePushes(const p::JSONObject& payload) override {
    device_.pushService().deliverVoIPPush(payload);
  }
  // Does the work already due without moving the clock on, unlike letTimePass(), which advances
  // simulated time and never really waits.
  void settle() override { device_.runUntilIdle(); }
  void letTimePass(Duration duration) override { device_.advance(duration); }
  std::size_t rulesBroken() override { return device_.trace().violations(); }

 private:
  sim::Device device_;
};

// A further phone joins the suite as another factory in Values(). Its name becomes the end of the
// test name, so it must be unique and made of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Phones, PushRegistryContract,
                         ::testing::Values(PushPhoneFactory{
                             "Simulator", [] { return std::make_unique<SimulatedPushPhone>(); }}),
                         [](const ::testing::TestParamInfo<PushPhoneFactory>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace velto
