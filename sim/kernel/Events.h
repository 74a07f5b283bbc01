// The phone's declared events: how one service tells others what happened without knowing them.
// A service publishes; any service subscribes when it is made. Rules that join services (the
// contract checker following the messages a page posts and the pushes the app is handed, the end
// of the app's process) go through here. Main thread only; subscribers run in the order they
// subscribed, before `publish` returns.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/foundation.h"
#include "platform/web.h"

namespace velto::sim {

template <class Event>
class Topic {
 public:
  using Handler = std::function<void(const Event&)>;

  // Returns a number that `unsubscribe` takes, for a subscriber that goes before the kernel.
  std::size_t subscribe(Handler handler) {
    handlers_.push_back(std::move(handler));
    return handlers_.size() - 1;
  }
  void unsubscribe(std::size_t id) {
    if (id < handlers_.size()) {
      handlers_[id] = nullptr;
    }
  }
  void publish(const Event& event) const {
    // By index: a handler may subscribe another.
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      if (handlers_[i]) {
        handlers_[i](event);
      }
    }
  }

 private:
  std::vector<Handler> handlers_;
};

namespace events {

// A web engine is about to hand a page's message to the app's handler.
struct MessageDelivered {
  const platform::ScriptMessage& message;
};

// The push service is about to hand a push's payload to the app.
struct PushDelivered {
  const platform::JSONObject& payload;
};

// The app's process has ended: its flag is down and its objects are dropped; each service forgets
// what belonged to it.
struct ProcessEnded {};

}  // namespace events

// Every topic of the phone.
struct PhoneEvents {
  Topic<events::MessageDelivered> messageDelivered;
  Topic<events::PushDelivered> pushDelivered;
  Topic<events::ProcessEnded> processEnded;
};

}  // namespace velto::sim
