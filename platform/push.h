// The push service: registration for VoIP pushes, device tokens and incoming pushes.
//
// Threads: the registry is made and set up on the main thread; its callbacks come on the queue it
// was made with, each a task of its own, never inside the app's call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/foundation.h"

namespace velto::platform {

enum class PushType { voIP };

struct PushCredentials {
  std::vector<std::uint8_t> token;
  PushType type = PushType::voIP;
};

struct PushPayload {
  JSONObject dictionaryPayload;
  PushType type = PushType::voIP;
};

class PushRegistry;

// Callbacks from the push service, on the registry's queue. They stop once the app's process ends,
// once the delegate is gone, and once a newer registry of the process was made: only the newest
// hears anything.
class PushRegistryDelegate {
 public:
  virtual ~PushRegistryDelegate() = default;
  virtual void didUpdatePushCredentials(PushRegistry& registry, const PushCredentials& credentials,
                                        PushType type) = 0;
  virtual void didInvalidatePushTokenForType(PushRegistry& registry, PushType type) = 0;
  // A VoIP push must be reported as a new incoming call before this returns, and `completion`
  // called once after that report was answered. `completion` may be called from any thread (the
  // report's own completion may come on one of the system's).
  virtual void didReceiveIncomingPushWithPayload(PushRegistry& registry, const PushPayload& payload,
                                                 PushType type,
                                                 std::function<void()> completion) = 0;
};

// Made by `System::makePushRegistry` with the queue its callbacks arrive on. Main thread only.
class PushRegistry {
 public:
  virtual ~PushRegistry() = default;
  // Held weakly.
  virtual void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) = 0;
  // From then on the service delivers the token, its invalidation and incoming pushes.
  virtual void setDesiredPushTypes(const std::set<PushType>& types) = 0;
};

}  // namespace velto::platform
