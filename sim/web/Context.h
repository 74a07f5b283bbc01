// What the web views of one engine share: the device, the network with the failure injected for
// its next load, the page table, the script calls, the navigation numbers, and the engine's
// lifetime. The engine owns it; a view reaches it only while the engine's flag is up.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/web/Documents.h"
#include "sim/web/MessageChannels.h"
#include "sim/web/Network.h"
#include "sim/web/ScriptCalls.h"

namespace velto::sim {

class Device;

struct WebContext {
  explicit WebContext(Device& owner) : device(owner), scripts(owner, settings) {}
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  Device& device;
  NetworkSettings network;
  WebEngineSettings settings;
  PageTable pages;
  ScriptCalls scripts;
  // The next load that reaches the network fails with it.
  std::optional<platform::Error> failNext;
  platform::Navigation nextNavigation = 1;
  // The channels of the configurations the engine made.
  std::vector<std::weak_ptr<MessageChannels>> channels;
  // Goes down with the engine.
  Lifetime lifetime;

  // The engine's channels behind `controller`; none for a controller the app made itself.
  MessageChannels* channelsOf(const platform::UserContentController& controller) const {
    for (const auto& weak : channels) {
      auto made = weak.lock();
      if (made && static_cast<const platform::UserContentController*>(made.get()) == &controller) {
        return made.get();
      }
    }
    return nullptr;
  }
};

}  // namespace velto::sim
