// The page side of the bridge's published contract (docs/bridge.md, bridge/velto-talk.d.ts), read
// from that contract and not from the app: for a message a page posts, or a push payload, which
// rule it breaks and what the contract says the app does with it. The app drops bad input
// silently; these findings are how the simulator explains the silence in the timeline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "platform/web.h"

namespace velto::sim::contract {

// What the timeline shows of the app's side at the moment a message or push arrives.
struct World {
  std::string serviceHost;                 // the only host whose pages are heard
  double nowMs = 0;                        // the phone's clock, ms since 1970
  std::optional<std::string> currentCall;  // the call the app is on, lowercase
};

// "dropped: not from the main frame"; absent for a message the contract says the app acts on.
// Never holds a body or a value longer than a few words.
std::optional<std::string> checkMessage(const platform::ScriptMessage& message, const World& world);
// The finding of a message whose type the bridge does not know, and that type as the page wrote
// it (shortened; empty when the body has no text type), which the timeline shows as the page's.
inline constexpr std::string_view kTypeNotKnown =
    "dropped: its type is not register, ring, connected or ended (exactly)";
std::string unknownType(const platform::ScriptMessage& message);

// One finding per rule of the push payload that makes the app fall back to a default, or per
// fact that keeps the page from hearing of the call ("push: expires is not text, the call rings
// 0.1 s"); empty for a payload the app reads as it stands.
std::vector<std::string> checkPush(const platform::JSONObject& payload, const World& world);

// The finding for an app's call of a page function the page has not defined, saying what the app
// then does ("the page has no veltoTalkWakeAction: the answer fails"); absent for a name that is
// not one of the bridge's four functions.
std::optional<std::string> missingFunction(std::string_view name);

// A call identifier as the contract gives it: 36 characters, hexadecimal digits in groups of 8,
// 4, 4, 4 and 12 joined by hyphens, either case.
bool isCallId(std::string_view text);

// Whether `message` (a text body) is a `register` the contract says the app hears.
bool isRegister(const platform::ScriptMessage& message, const World& world);

}  // namespace velto::sim::contract
