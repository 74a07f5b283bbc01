/*
 * Turns platform values into the text and fields of a trace line. The functions keep no state and
 * work from their arguments alone. Enumerators go through switches without a default branch, and a
 * value outside the listed ones reaches a fallback text after the switch. Results returned as
 * `std::string_view` point at string literals, so callers may keep them. Script results and
 * message bodies become fields instead of plain strings, because a field also records whether its
 * content came from the page.
 */
#include "sim/trace/TraceText.h"

#include <charconv>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

namespace velto::sim::text {

namespace p = velto::platform;

std::string_view arrow(Direction direction) {
  switch (direction) {
    case Direction::toPlatform:
      return "→";
    case Direction::toApp:
      return "←";
    case Direction::world:
      return "•";
    case Direction::violation:
      return "!!";
    case Direction::failure:
      return "✗";
  }
  return "?";
}

TraceValue yesNo(bool value) {
  return TraceValue::yesNo(value);
}

// `*value` is a plain bool and so picks the overload above; passing `value` itself would call this
// function again without end.
TraceValue yesNo(const std::optional<bool>& value) {
  return value ? yesNo(*value) : TraceValue::constant("unset");
}

std::string rect(const p::Rect& rect) {
  return fmt::format("{},{},{},{}", rect.x, rect.y, rect.width, rect.height);
}

// Three decimals are written even for whole numbers, so 1 reads "1.000".
std::string color(const p::Color& color) {
  return fmt::format("{:.3f},{:.3f},{:.3f},{:.3f}", color.red, color.green, color.blue,
                     color.alpha);
}

namespace {

// `value` in decimal, zero-padded to at least `width` digits.
void appendDigits(std::string& out, std::uint64_t value, int width) {
  // A 64-bit value has at most 20 decimal digits, so 24 places hold any of them. `width` must not
  // exceed 24 either; the callers here pass 2 and 3.
  char digits[24];
  int count = 0;
  // Digits come out lowest first and are copied out backwards below. The body runs before the
  // test, so that 0 still yields one digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Padding goes on at the high end: 7 with width 2 is stored as '7', '0' and written "07". A
  // longer value is not cut: 123 with width 2 stays "123".
  for (; count < width; ++count) {
    digits[count] = '0';
  }
  while (count > 0) {
    out += digits[--count];
  }
}

}  // namespace

// 62250 ms gives 62250 / 60000 = 1, then 62 % 60 = 2, then 62250 % 1000 = 250: "01:02.250".
void appendTime(std::string& out, Duration sinceBoot) {
  // Every trace line starts with it: written by hand rather than formatted.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceBoot).count();
  if (ms < 0) {
    out += '-';
  }
  // The sign is split off first, since the remainder of a negative number is negative and would
  // not map to a digit.
  const auto magnitude = static_cast<std::uint64_t>(ms < 0 ? -ms : ms);
  // Minutes do not roll over into hours: 3600000 ms reads "60:00.000".
  appendDigits(out, magnitude / 60000, 2);
  out += ':';
  appendDigits(out, (magnitude / 1000) % 60, 2);
  out += '.';
  appendDigits(out, magnitude % 1000, 3);
}

std::string time(Duration sinceBoot) {
  std::string out;
  appendTime(out, sinceBoot);
  return out;
}

std::string seconds(double seconds) {
  // Every timer line writes one: converted in place rather than through a format string. Both
  // round the same, exactly.
  char digits[64];
  // `to_chars` ignores the locale and writes no terminating null, so the string below is built
  // from the returned `end`.
  const auto [end, error] =
      std::to_chars(std::begin(digits), std::end(digits), seconds, std::chars_format::fixed, 3);
  // Fixed notation writes out each digit before the point, so a value such as 1e80 does not fit in
  // 64 characters. The conversion then reports an error and the formatter, which sizes its own
  // output, takes over.
  if (error != std::errc{}) {
    return fmt::format("{:.3f}s", seconds);
  }
  std::string out(digits, end);
  out += 's';
  return out;
}

std::string duration(Duration duration) {
  // `duration<double>` counts in seconds and keeps the fraction: 1500 ms becomes 1.5 and reads
  // "1.500s".
  return seconds(std::chrono::duration<double>(duration).count());
}

std::string_view name(p::HandleType type) {
  switch (type) {
    case p::HandleType::generic:
      return "generic";
    case p::HandleType::phoneNumber:
      return "phoneNumber";
    case p::HandleType::emailAddress:
      return "emailAddress";
  }
  return "unnamed";
}

std::string_view name(p::CallEndedReason reason) {
  switch (reason) {
    case p::CallEndedReason::failed:
      return "failed";
    case p::CallEndedReason::remoteEnded:
      return "remoteEnded";
    case p::CallEndedReason::unanswered:
      return "unanswered";
    case p::CallEndedReason::answeredElsewhere:
      return "answeredElsewhere";
    case p::CallEndedReason::declinedElsewhere:
      return "declinedElsewhere";
  }
  return "unnamed";
}

std::string_view name(p::IncomingCallError code) {
  switch (code) {
    case p::IncomingCallError::unknown:
      return "unknown";
    case p::IncomingCallError::unentitled:
      return "unentitled";
    case p::IncomingCallError::callUUIDAlreadyExists:
      return "callUUIDAlreadyExists";
    case p::IncomingCallError::filteredByDoNotDisturb:
      return "filteredByDoNotDisturb";
    case p::IncomingCallError::filteredByBlockList:
      return "filteredByBlockList";
  }
  return "unnamed";
}

std::string_view description(p::IncomingCallError code) {
  switch (code) {
    case p::IncomingCallError::unknown:
      return "the call could not be reported";
    case p::IncomingCallError::unentitled:
      return "the app is not entitled to report calls";
    case p::IncomingCallError::callUUIDAlreadyExists:
      return "a call with this UUID is already known";
    case p::IncomingCallError::filteredByDoNotDisturb:
      return "the call was filtered by Do Not Disturb";
    case p::IncomingCallError::filteredByBlockList:
      return "the caller is on the block list";
  }
  return "the call was refused";
}

// The number is written even when the name is not known, so an unlisted value 42 would read
// "unnamed(42)".
std::string numbered(p::CallEndedReason reason) {
  return fmt::format("{}({})", name(reason), static_cast<int>(reason));
}

std::string numbered(p::IncomingCallError code) {
  return fmt::format("{}({})", name(code), static_cast<int>(code));
}

std::string_view name(p::AudioSessionCategory category) {
  using C = p::AudioSessionCategory;
  switch (category) {
    case C::ambient:
      return "ambient";
    case C::soloAmbient:
      return "soloAmbient";
    case C::playback:
      return "playback";
    case C::record:
      return "record";
    case C::playAndRecord:
      return "playAndRecord";
  }
  return "?";
}

// The text drops the enumerator's suffix: `default` is a C++ keyword and cannot name an
// enumerator.
std::string_view name(p::AudioSessionMode mode) {
  using M = p::AudioSessionMode;
  switch (mode) {
    case M::defaultMode:
      return "default";
    case M::voiceChat:
      return "voiceChat";
    case M::videoChat:
      return "videoChat";
  }
  return "?";
}

// Looks for `voIP` alone, so a set without it reads "none" whether or not it is empty.
std::string pushTypes(const std::set<p::PushType>& types) {
  return types.contains(p::PushType::voIP) ? "voIP" : "none";
}

// The numbers are part of the literals here and have to be kept in step with the enumerators by
// hand; only the fallback reads the number from the value.
std::string style(p::UserInterfaceStyle style) {
  switch (style) {
    case p::UserInterfaceStyle::unspecified:
      return "unspecified(0)";
    case p::UserInterfaceStyle::light:
      return "light(1)";
    case p::UserInterfaceStyle::dark:
      return "dark(2)";
  }
  return fmt::format("?({})", static_cast<int>(style));
}

std::string navigationType(p::NavigationType type) {
  // Stands unless a case replaces it, so an unlisted value 42 reads "unknown(42)". The local hides
  // the `name` functions inside this body.
  std::string_view name = "unknown";
  switch (type) {
    case p::NavigationType::linkActivated:
      name = "linkActivated";
      break;
    case p::NavigationType::formSubmitted:
      name = "formSubmitted";
      break;
    case p::NavigationType::backForward:
      name = "backForward";
      break;
    case p::NavigationType::reload:
      name = "reload";
      break;
    case p::NavigationType::formResubmitted:
      name = "formResubmitted";
      break;
    case p::NavigationType::other:
      name = "other";
      break;
  }
  return fmt::format("{}({})", name, static_cast<int>(type));
}

std::string cachePolicy(p::URLRequestCachePolicy policy) {
  std::string_view name = "unknown";
  switch (policy) {
    case p::URLRequestCachePolicy::useProtocolCachePolicy:
      name = "useProtocolCachePolicy";
      break;
    case p::URLRequestCachePolicy::reloadIgnoringLocalCacheData:
      name = "reloadIgnoringLocalCacheData";
      break;
    case p::URLRequestCachePolicy::returnCacheDataElseLoad:
      name = "returnCacheDataElseLoad";
      break;
    case p::URLRequestCachePolicy::returnCacheDataDontLoad:
      name = "returnCacheDataDontLoad";
      break;
  }
  return fmt::format("{}({})", name, static_cast<int>(policy));
}

std::string origin(const p::SecurityOrigin& origin) {
  if (origin.protocol.empty() && origin.host.empty()) {
    return "none";
  }
  // Port 0 stands for the protocol's default port and is left out.
  if (origin.port == 0) {
    return fmt::format("{}://{}", origin.protocol, origin.host);
  }
  return fmt::format("{}://{}:{}", origin.protocol, origin.host, origin.port);
}

std::string error(const p::Error& error) {
  return fmt::format("{} {}: {}", error.domain, error.code, error.localizedDescription);
}

TraceField messageBody(const p::JSONValue& body) {
  // Serializing a string would add quotes and escapes, so its characters are taken directly.
  if (body.is_string()) {
    return TraceField::page("text", std::string(body.get_string()));
  }
  return TraceField::page("body", boost::json::serialize(body));
}

TraceFields scriptResult(const p::ScriptResult& result) {
  // The error is looked at first, so a result that holds one never shows a value.
  if (result.error) {
    // What the page threw is its own text; the engine's errors (no document, the process ended,
    // no such frame) are the engine's words.
    const bool thrown =
        result.error->domain == p::WKErrorDomain &&
        result.error->code == static_cast<long>(p::WKError::javaScriptExceptionOccurred);
    // `thrown` marks the field as the page's own. It needs domain and code to match, since a code
    // has meaning only within its domain.
    return {{"error", error(*result.error), thrown}};
  }
  // An absent value differs from a JSON null, which is serialized below and reads "null".
  if (!result.value) {
    return {TraceField::page("value", "undefined")};
  }
  if (result.value->is_string()) {
    return {TraceField::page("text", std::string(result.value->get_string()))};
  }
  return {TraceField::page("value", boost::json::serialize(*result.value))};
}

// The body comes first, then one field for each argument under the argument's own name, in the
// order the container yields them.
TraceFields scriptCall(const std::string& body, const p::ScriptArguments& arguments) {
  TraceFields fields{{"body", body}};
  for (const auto& [name, value] : arguments) {
    // A push token is a secret of the device: the timeline shows only its start.
    fields.push_back({name, name == "token" ? Trace::shortToken(value) : value});
  }
  return fields;
}

}  // namespace velto::sim::text
