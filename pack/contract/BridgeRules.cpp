/*
 * Judges page messages and push payloads against the bridge contract, from the input and the World
 * passed in alone. A message runs through sender, body, type, id and then the rule of its type,
 * and the first finding ends the run, so later steps rely on what earlier ones proved. A push
 * gathers its findings instead, since a bad field there leads to a fallback and not to a drop.
 */
#include "pack/contract/BridgeRules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velto::sim::contract {

namespace {

namespace json = boost::json;

// Counted in bytes of the text, not in characters: 512 pass, 513 are dropped.
constexpr std::size_t kMaxBytes = 512;
// A ring or push rings at least this long (the contract's lower bound).
constexpr std::string_view kShortest = "0.1 s";

// "a number", "text", …: how the contract names a JSON value's kind.
std::string_view kindOf(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return "text";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::bool_:
      return "a Boolean";
    case json::kind::object:
      return "an object";
    case json::kind::array:
      return "an array";
    case json::kind::null:
      break;
  }
  return "null";
}

// A page's own word, at most 24 bytes (whole characters), so that a finding never carries a body.
std::string shortened(std::string_view text) {
  constexpr std::size_t kLimit = 24;
  std::string shown(text);
  if (shown.size() > kLimit) {
    // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so that no
    // character is split. With a three-byte character at offsets 23 to 25, the cut moves from 24
    // to 23 and 23 bytes are kept. The ellipsis comes on top of the limit.
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    shown = shown.substr(0, cut) + "…";
  }
  return shown;
}

// The same, escaped and quoted, so that it never holds a line break either.
std::string quoted(std::string_view text) {
  return json::serialize(json::value(shortened(text)));
}

// A host or scheme as it stands when it is a plain word, quoted otherwise.
std::string word(std::string_view text) {
  // Empty text counts as not plain, so it shows as a pair of quotes instead of vanishing from the
  // sentence. A plain word of more than 64 bytes is quoted too, and thereby cut to 24.
  const bool plain =
      !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
      });
  return plain ? std::string(text) : quoted(text);
}

// Needed before any comparison with World::currentCall, which is held in lower case, while pages
// and pushes may write an identifier in either case. The cast to unsigned char keeps bytes above
// 127 within what tolower accepts.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> checkSender(const platform::FrameInfo& frame, const World& world) {
  const auto& origin = frame.securityOrigin;
  if (!frame.isMainFrame) {
    return "dropped: not from the main frame";
  }
  if (origin.protocol != "https") {
    return fmt::format("dropped: not an https page ({})", word(origin.protocol));
  }
  // An exact comparison: a subdomain of the service host, or another spelling of its letter case,
  // does not match.
  if (origin.host != world.serviceHost) {
    return fmt::format("dropped: from {}, only {} is heard", word(origin.host), world.serviceHost);
  }
  // Port 0 stands for an origin that names no port, so it passes like 443.
  if (origin.port != 0 && origin.port != 443) {
    return fmt::format("dropped: port {}, only the default port or 443 is heard", origin.port);
  }
  return std::nullopt;
}

// The message's JSON object, or why the contract says there is none.
std::optional<std::string> readBody(const json::value& body, json::object& out) {
  if (!body.is_string()) {
    // An object gets a finding of its own, because it has a simple remedy: the page posted the
    // message without turning it into text.
    if (body.is_object()) {
      return "dropped: an object, not text: post JSON.stringify(message)";
    }
    return fmt::format("dropped: {}, not text", kindOf(body));
  }
  const auto& text = body.get_string();
  // Checked before parsing, so an overlong body is reported by its size whether or not it is JSON.
  if (text.size() > kMaxBytes) {
    return fmt::format("dropped: {} bytes, more than {}", text.size(), kMaxBytes);
  }
  json::error_code error;
  auto parsed = json::parse(std::string_view(text), error);
  if (error) {
    return "dropped: not JSON";
  }
  if (!parsed.is_object()) {
    return fmt::format("dropped: the JSON is {}, not an object", kindOf(parsed));
  }
  // Written only on success; on every earlier return the caller's object stays as it was.
  out = std::move(parsed.get_object());
  return std::nullopt;
}

// Once this returns nothing, the message holds a text id, which checkRing and checkCallMessage
// read with at() and get_string() without asking again.
std::optional<std::string> checkId(const json::object& message) {
  const auto* id = message.if_contains("id");
  if (id == nullptr) {
    return "dropped: no id";
  }
  if (!id->is_string()) {
    return fmt::format("dropped: id is {}, text is needed", kindOf(*id));
  }
  if (!isCallId(id->get_string())) {
    return "dropped: id is not a call identifier (8-4-4-4-12 hexadecimal digits)";
  }
  return std::nullopt;
}

std::optional<std::string> checkRing(const json::object& message, const World& world) {
  // Comes before the look at expires: during a call a ring is ignored whatever else it holds, so a
  // faulty expires is not mentioned then.
  if (world.currentCall) {
    const bool same = lower(message.at("id").get_string()) == *world.currentCall;
    return same ? "ignored: a call is current (this very one)" : "ignored: a call is current";
  }
  const auto* expires = message.if_contains("expires");
  if (expires == nullptr) {
    return "dropped: no expires";
  }
  if (!expires->is_number()) {
    return fmt::format("dropped: expires is {}, a number is needed", kindOf(*expires));
  }
  const double when = expires->to_number<double>();
  // A time equal to the clock is already too late. The hint about seconds needs a value that,
  // times 1000, lands later than one day before now: with the clock at 1,700,000,000,000, an
  // expires of 1,700,000,030 is below a hundredth of it and becomes 1,700,000,030,000, so the hint
  // is given.
  if (when <= world.nowMs) {
    // Seconds since 1970 lie far in the past when read as milliseconds.
    const bool seconds =
        when > 0 && when < world.nowMs / 100 && when * 1000 > world.nowMs - 86'400'000.0;
    return seconds ? "dropped: expires is not ahead (seconds? milliseconds are needed)"
                   : "dropped: expires is not ahead of the phone's clock";
  }
  // Last, because this finding does not mean a drop: the ring is still heard, so the reasons to
  // drop it must have been ruled out first. A Boolean false passes without a finding.
  if (const auto* video = message.if_contains("video"); video != nullptr && !video->is_bool()) {
    return fmt::format("heard as an audio call: video is {}, only the Boolean true rings video",
                       kindOf(*video));
  }
  return std::nullopt;
}

// Serves both connected and ended, which make sense only for the call the app is on.
std::optional<std::string> checkCallMessage(const json::object& message, const World& world) {
  if (!world.currentCall) {
    return "dropped: no call is current";
  }
  if (lower(message.at("id").get_string()) != *world.currentCall) {
    return "dropped: not the current call";
  }
  return std::nullopt;
}

// Whether the text is a decimal number from its first character to its last.
bool isNumberText(const std::string& text) {
  // strtod skips leading white space by itself, so it has to be refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    return false;
  }
  char* end = nullptr;
  (void)std::strtod(text.c_str(), &end);
  // The end pointer reaches the text's end only if everything was consumed: "30 s" stops after the
  // 0, "abc" at the start, and a null character inside the text stops it early as well.
  return end == text.c_str() + text.size();
}

// A push carries expires as text, whereas a ring message carries a number; the same value is
// therefore right in one and wrong in the other. At most one finding comes back, as each failure
// has the same result.
std::optional<std::string> checkPushExpires(const json::object& payload, const World& world) {
  const auto* expires = payload.if_contains("expires");
  if (expires == nullptr) {
    return fmt::format("push: no expires, the call rings {}", kShortest);
  }
  if (!expires->is_string()) {
    return fmt::format("push: expires is not text, the call rings {}", kShortest);
  }
  const std::string text(expires->get_string());
  if (!isNumberText(text)) {
    return fmt::format("push: expires is not a number written as text, the call rings {}",
                       kShortest);
  }
  if (std::strtod(text.c_str(), nullptr) <= world.nowMs) {
    return fmt::format("push: expires is not ahead, the call rings {}", kShortest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missingFunction(std::string_view name) {
  // What the contract says follows, per function: an undefined function counts as `false`.
  struct Consequence {
    std::string_view function;
    std::string_view then;
  };
  static constexpr Consequence kConsequences[] = {
      {"veltoTalkWakeAction", "the answer fails"},
      {"veltoTalkSystemAction", "the page is not told the call ended"},
      {"veltoTalkRegisterDevice", "the page never gets the push token"},
      {"veltoTalkUnregisterDevice", "the page is not told the token is no longer valid"},
  };
  // Names are matched exactly; any other missing global yields nothing, and the checker then
  // writes no line for it.
  for (const auto& [function, then] : kConsequences) {
    if (function == name) {
      return fmt::format("the page has no {}: {}", function, then);
    }
  }
  return std::nullopt;
}

bool isCallId(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 put the hyphens at offsets 8, 13, 18 and 23, leaving 24 to
    // 35 for the last group. A hyphen anywhere else fails the digit test.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> checkMessage(const platform::ScriptMessage& message,
                                        const World& world) {
  // The sender comes first, so a message from a foreign page or a subframe is reported as such and
  // its body is never looked at.
  if (auto sender = checkSender(message.frameInfo, world)) {
    return sender;
  }
  json::object object;
  if (auto body = readBody(message.body, object)) {
    return body;
  }
  const auto* type = object.if_contains("type");
  if (type == nullptr) {
    return "dropped: no type";
  }
  if (!type->is_string()) {
    return fmt::format("dropped: type is {}, text is needed", kindOf(*type));
  }
  const std::string_view name = type->get_string();
  // A register needs no id, so it is accepted before the id check.
  if (name == "register") {
    return std::nullopt;
  }
  // The match is exact, so "Ring" is unknown. The constant must be returned unchanged: the checker
  // compares the finding with it to decide whether to add the page's type as a field.
  if (name != "ring" && name != "connected" && name != "ended") {
    // The page's word goes in a field of its own (`unknownType`), never in the finding's text.
    return std::string(kTypeNotKnown);
  }
  if (auto id = checkId(object)) {
    return id;
  }
  return name == "ring" ? checkRing(object, world) : checkCallMessage(object, world);
}

// Parses the body once more, since checkMessage hands back only its finding. It assumes nothing
// about the body: whatever has no text type gives an empty string.
std::string unknownType(const platform::ScriptMessage& message) {
  if (!message.body.is_string()) {
    return {};
  }
  boost::system::error_code ec;
  const auto value = json::parse(message.body.get_string(), ec);
  const auto* type = !ec && value.is_object() ? value.as_object().if_contains("type") : nullptr;
  if (type == nullptr || !type->is_string()) {
    return {};
  }
  // Short, so that a finding never carries a body.
  return shortened(type->get_string());
}

bool isRegister(const platform::ScriptMessage& message, const World& world) {
  // This check must stay first. No finding proves that the body is text, parses as a JSON object
  // and has a text type, which is why the lines below test neither the error nor the pointers.
  if (checkMessage(message, world)) {
    return false;
  }
  json::error_code error;
  auto parsed = json::parse(std::string_view(message.body.get_string()), error);
  const auto* type = parsed.get_object().if_contains("type");
  return type->get_string() == "register";
}

std::vector<std::string> checkPush(const platform::JSONObject& payload, const World& world) {
  std::vector<std::string> findings;
  const auto* id = payload.if_contains("id");
  // The order of the tests matters: a missing id must be caught before it is dereferenced, and a
  // value of another kind before its text is read.
  if (id == nullptr || !id->is_string() || !isCallId(id->get_string())) {
    findings.push_back(fmt::format("push: {}, the app gives the call an identifier of its own",
                                   id == nullptr     ? "no id"
                                   : id->is_string() ? "id is not a call identifier"
                                                     : "id is not text"));
  }
  if (auto expires = checkPushExpires(payload, world)) {
    findings.push_back(std::move(*expires));
  }
  // Its mere presence is reported, even when the value is false.
  if (payload.contains("video")) {
    findings.push_back("push: video is not read, the call rings as an audio call");
  }
  // A repeated push for the current call, in either letter case, is not a second call and gets no
  // finding here. With a call current, a push without a usable id counts as another call, so it
  // gets the id finding and the one below.
  const bool sameCall = id != nullptr && id->is_string() && world.currentCall &&
                        lower(id->get_string()) == *world.currentCall;
  if (world.currentCall && !sameCall) {
    findings.push_back(
        "push: a call is current, this one is shown and ended at once; the page never hears of it");
  }
  return findings;
}

}  // namespace velto::sim::contract
