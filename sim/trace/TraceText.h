// The trace's vocabulary: the areas events belong to and the text each value takes in a timeline
// line. Every service, the scenario runner and the outputs write values through here, so that the
// same value reads the same everywhere.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/calls.h"
#include "platform/foundation.h"
#include "platform/push.h"
#include "platform/ui.h"
#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"

namespace velto::sim {

// The area column of a trace line.
namespace area {
inline constexpr std::string_view app = "app";
inline constexpr std::string_view audio = "audio";
inline constexpr std::string_view bundle = "bundle";
inline constexpr std::string_view call = "call";
// The bridge contract's checker: what the contract says the app does with a page's message or a
// push that breaks one of its rules.
inline constexpr std::string_view contract = "contract";
inline constexpr std::string_view page = "page";
inline constexpr std::string_view push = "push";
inline constexpr std::string_view system = "system";
inline constexpr std::string_view timer = "timer";
inline constexpr std::string_view ui = "ui";
inline constexpr std::string_view web = "web";
}  // namespace area

namespace text {

// The arrow column: "→", "←", "•" or "!!".
std::string_view arrow(Direction direction);

// "yes" or "no", a constant the trace holds without a copy.
TraceValue yesNo(bool value);
// "unset" when absent.
TraceValue yesNo(const std::optional<bool>& value);
// "0,0,390,844"
std::string rect(const platform::Rect& rect);
// "0.100,0.200,0.300,1.000"
std::string color(const platform::Color& color);
// "01:02.250": time since the device booted, as the timeline's first column writes it; negative
// times get a leading "-".
std::string time(Duration sinceBoot);
// The same, appended to `out`.
void appendTime(std::string& out, Duration sinceBoot);
// "1.500s"
std::string seconds(double seconds);
std::string duration(Duration duration);

// Platform values by their platform names; the numbered ones as "name(number)", readable and the
// number the platform uses.
std::string_view name(platform::HandleType type);
std::string_view name(platform::CallEndedReason reason);
std::string_view name(platform::IncomingCallError code);
std::string_view description(platform::IncomingCallError code);
std::string numbered(platform::CallEndedReason reason);
std::string numbered(platform::IncomingCallError code);
std::string_view name(platform::AudioSessionCategory category);
std::string_view name(platform::AudioSessionMode mode);
std::string pushTypes(const std::set<platform::PushType>& types);
std::string style(platform::UserInterfaceStyle style);
std::string navigationType(platform::NavigationType type);
std::string cachePolicy(platform::URLRequestCachePolicy policy);
// "https://app.velto.example", the port only when it is not the default; "none" when empty.
std::string origin(const platform::SecurityOrigin& origin);
// "NSURLErrorDomain -1009: The Internet connection appears to be offline."
std::string error(const platform::Error& error);

// A message body a page posts: text as itself under "text", anything else as compact JSON under
// "body", so that a string holding JSON and the object it spells stay apart in the trace. The
// page's own value (`TraceField::fromPage`).
TraceField messageBody(const platform::JSONValue& body);
// A script's result: its error, "undefined", its text, or its value as compact JSON. A value and
// an exception the script threw are the page's own (`TraceField::fromPage`); the engine's errors
// are not.
TraceFields scriptResult(const platform::ScriptResult& result);
// A script call's body and its arguments; a push token shows only its start.
TraceFields scriptCall(const std::string& body, const platform::ScriptArguments& arguments);

}  // namespace text
}  // namespace velto::sim
