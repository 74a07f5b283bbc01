// Test doubles for `platform/push.h`, written against the platform only.
//   FakePushDelegate       a push-registry delegate: records what it is told, hands pushes to
//   `onPush` registerForVoIPPushes  what an app does at launch: a registry on the main queue,
//   asking for VoIP
//
//   auto pushes = std::make_shared<FakePushDelegate>();
//   pushes->onPush = [](std::function<void()> completion) { /* report a call, then complete */ };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/push.h"
#include "platform/system.h"
#include "support/fakes/ui.h"

namespace velto::testing {

// What a push delegate was told. Shared, it outlives the delegate: several processes' delegates
// can write to one record.
struct PushesSeen {
  struct Event {
    std::string callback;
    std::thread::id thread;
  };
  std::vector<Event> events;
  std::vector<std::vector<std::uint8_t>> tokens;
  std::vector<platform::JSONObject> payloads;

  std::vector<std::string> callbacks() const {
    std::vector<std::string> names;
    for (const auto& event : events) {
      names.push_back(event.callback);
    }
    return names;
  }
};

// Records each callback, and on which thread, in `seen`; expects nothing but VoIP pushes. A push
// goes to `onPush` with its completion; without one the push is ignored (which breaks the
// platform's push rule).
class FakePushDelegate final : public platform::PushRegistryDelegate {
 public:
  explicit FakePushDelegate(std::shared_ptr<PushesSeen> into = std::make_shared<PushesSeen>())
      : seen(std::move(into)) {}

  std::shared_ptr<PushesSeen> seen;
  std::function<void(std::function<void()> completion)> onPush;

  void didUpdatePushCredentials(platform::PushRegistry&,
                                const platform::PushCredentials& credentials,
                                platform::PushType type) override {
    record("didUpdatePushCredentials", type);
    seen->tokens.push_back(credentials.token);
  }
  void didInvalidatePushTokenForType(platform::PushRegistry&, platform::PushType type) override {
    record("didInvalidatePushTokenForType", type);
  }
  void didReceiveIncomingPushWithPayload(platform::PushRegistry&,
                                         const platform::PushPayload& payload,
                                         platform::PushType type,
                                         std::function<void()> completion) override {
    record("didReceiveIncomingPush", type);
    EXPECT_EQ(payload.type, platform::PushType::voIP);
    seen->payloads.push_back(payload.dictionaryPayload);
    if (onPush) {
      onPush(std::move(completion));
    }
  }

 private:
  void record(std::string callback, platform::PushType type) {
    EXPECT_EQ(type, platform::PushType::voIP) << callback;
    seen->events.push_back({std::move(callback), std::this_thread::get_id()});
  }
};

// At launch, as the real app does: a registry on the main queue with `delegate`, asking for VoIP
// pushes. The app keeps both.
inline void registerForVoIPPushes(FakeApp& app,
                                  std::shared_ptr<platform::PushRegistryDelegate> delegate) {
  auto& system = platform::System::current();
  auto registry = app.keep(system.makePushRegistry(system.mainQueue()));
  registry->setDelegate(app.keep(std::move(delegate)));
  registry->setDesiredPushTypes({platform::PushType::voIP});
}

}  // namespace velto::testing
