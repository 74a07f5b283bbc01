/*
 * Turns draws from a `Source` into scenario lines. The constructor sorts the scenario commands
 * into weighted lists, `next` draws one of them, and `linesOf` gets its text, either from the
 * command's own function, which can call back into the generator for ids, messages, scripts and
 * links, or from fixed forms. Many values are malformed or come from the wrong origin, but the
 * lines around them must still parse, since the explorer reports one that does not. All randomness
 * goes through the source, so what it returns decides what is written.
 */
#include "explore/Generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cctype>
#include <string_view>

namespace velto::explore {

namespace {

// Few ids, so that pushes, rings, taps and messages keep meeting the same calls (and reuse them
// after they ended, as services retry with the same id).
constexpr std::array<std::string_view, 4> kIds{
    "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
    "0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47",
    "5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f",
    "7e1b2c3d-4a5f-4e6d-8c7b-9a0f1e2d3c4b",
};

// The order matters: `duration(true)` draws from the first nine, which are those up to 1s. A short
// duration added here also needs the 9 in `duration` raised.
constexpr std::array<std::string_view, 14> kDurations{
    "0ms",   "10ms", "100ms", "200ms", "250ms", "300ms", "500ms",
    "800ms", "1s",   "2s",    "3s",    "5s",    "12s",   "31s",
};

// The page-message fuzzer's steps besides the messages: what the user, the push service, the call
// screen and the web content do around them (a command's words, or a group's).
constexpr std::array<std::string_view, 9> kAroundMessages{
    "open app", "app", "wait", "push", "call", "audio", "web crash", "tap alert", "page run",
};

}  // namespace

const std::vector<std::string>& explorePages() {
  static const std::vector<std::string> pages{
      "never-settles.js", "throws.js", "odd-values.js", "posts-while-unloading.js", "chatty.js",
  };
  return pages;
}

std::string validUtf8(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // 80 to bf are continuation bytes, c0 and c1 could only begin overlong forms, and f5 upwards
    // lies past the last code point, so these get length 0.
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xc2 && lead < 0xe0 ? 2
                         : lead >= 0xe0 && lead < 0xf0 ? 3
                         : lead >= 0xf0 && lead < 0xf5 ? 4
                                                       : 0;
    // The length is checked first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    bool ok = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    if (ok && length >= 3) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      // For example, e0 80 80 would be U+0000 in three bytes, ed a0 80 the surrogate U+D800, and
      // f4 90 80 80 the code point U+110000.
      ok = !(lead == 0xe0 && second < 0xa0) && !(lead == 0xed && second >= 0xa0) &&
           !(lead == 0xf0 && second < 0x90) && !(lead == 0xf4 && second >= 0x90);
    }
    if (!ok) {
      out += '?';
      i += 1;
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

// The result includes its quotation marks, and line breaks come out escaped, so any text stays
// within one scenario line. It also serves as a string literal in the page scripts below.
std::string jsonString(const std::string& text) {
  return boost::json::serialize(boost::json::string(text));
}

// The lists keep pointers to the specs, so what `commands()` returns must outlive the generator.
// Each total must remain the sum of the weights in its list, as `draw` counts on it. A weight of
// zero keeps a command out altogether.
Generator::Generator(Source& source, GeneratorSettings settings)
    : source_(source), settings_(std::move(settings)) {
  for (const auto& spec : sim::scenario::commands()) {
    const auto weight = spec.explore.weight;
    if (weight == 0) {
      continue;
    }
    explored_.push_back(&spec);
    exploredWeight_ += weight;
    if (spec.words == "page post") {
      // Set only if "page post" has a weight above zero, which `next` needs when `messagesOnly` is
      // on.
      post_ = &spec;
    }
    const bool around =
        std::any_of(kAroundMessages.begin(), kAroundMessages.end(),
                    [&](auto words) { return spec.words == words || spec.group() == words; });
    // A match on the group takes in its commands at one stroke; a match on the words takes a
    // single command.
    if (around) {
      aroundMessages_.push_back(&spec);
      aroundMessagesWeight_ += weight;
    }
  }
}

// Of twenty rolls, one gives text that is no UUID, one the first id in capitals, and the other
// eighteen one of the four shared ids.
std::string Generator::messageId() {
  const auto roll = source_.below(20);
  if (roll == 0) {
    return "NOT-A-UUID";
  }
  if (roll == 1) {
    // The same call in capitals: the app must treat it as the same id.
    std::string upper(kIds[0]);
    for (auto& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
  }
  return std::string(source_.pick(kIds));
}

// The text is a suffix for a message line, hence the leading space. Rolls 8 to 11 add nothing, so
// a third of the messages keep the default sender.
std::string Generator::sender() {
  const auto& service = settings_.app.serviceHost;
  switch (source_.below(12)) {
    case 0:
      // 443 is the default port of https, so this is the service's own origin written out, unlike
      // the ports in case 5.
      return fmt::format(" from https://{}:443", service);
    case 1:
      return " subframe";
    case 2:
      return " from https://elsewhere.example";
    case 3:
      return fmt::format(" from http://{}", service);
    case 4:
      return fmt::format(" from https://{}", settings_.app.secondTrustedHost);
    case 5:
      // Ports past 16 bits are refused by the scenario language.
      return fmt::format(" from https://{}:{}", service, source_.pick(std::array{8443, 65535, 1}));
    case 6:
      return fmt::format(" from https://{} subframe", service);
    case 7:
      return fmt::format(" from https://{}.", service);
    default:
      return "";
  }
}

std::string Generator::duration(bool shortOnly) {
  return std::string(kDurations[source_.below(shortOnly ? 9 : kDurations.size())]);
}

std::string Generator::message() {
  // The time comes both as a bare number and as quoted text. The message is JSON only once the
  // scenario has replaced the "${...}" parts.
  const auto expires = [this] {
    switch (source_.below(8)) {
      case 0:
        return std::string("${now-5s}");
      case 1:
        return std::string("\"${now+30s}\"");
      case 2:
        return std::string("${now}");
      case 3:
        return std::string("1767225630");  // seconds, not milliseconds: long past
      default:
        // Doubled braces are literal ones to fmt, so "2s" gives ${now+2s}.
        return fmt::format("${{now+{}}}", source_.pick(std::array{"100ms", "2s", "30s", "2m"}));
    }
  };
  // "ring" is listed twice to be drawn twice as often, two times in six.
  static constexpr std::array<std::string_view, 6> kTypes{"ring", "connected", "ended",
                                                          "ring", "register",  "hello"};
  const auto type = source_.pick(kTypes);
  if (type == "register") {
    return source_.chance(80) ? R"({"type":"register"})"
                              : fmt::format(R"({{"type":"register","id":"{}"}})", messageId());
  }
  if (type == "ring") {
    const char* video = source_.pick(std::array{"", ",\"video\":true", ",\"video\":\"true\""});
    return fmt::format(R"({{"type":"ring","id":"{}","expires":{}{}}})", messageId(), expires(),
                       video);
  }
  return fmt::format(R"({{"type":"{}","id":"{}"}})", type, messageId());
}

std::string Generator::pushPayload() {
  // "${now+30s}" is listed twice to double its share, and the last two entries are not times at
  // all. With half the rolls below going to the ordinary id and expiry, most of the odd shapes
  // stay rare enough for calls to get under way.
  const auto expires = source_.pick(
      std::array{"${now+30s}", "${now+30s}", "${now+2s}", "${now+2m}", "${now-1s}", "soon", ""});
  switch (source_.below(10)) {
    case 0:
      return "{}";
    case 1:
      return fmt::format(R"({{"id":"{}"}})", messageId());
    case 2:
      return fmt::format(R"({{"id":"{}","expires":${{now+20s}}}})", messageId());
    case 3:
      return fmt::format(R"({{"id":7,"expires":"{}"}})", expires);
    case 4:
      return fmt::format(R"({{"expires":"{}","extra":[1,{{"a":null}}]}})", expires);
    default:
      return fmt::format(R"({{"id":"{}","expires":"{}"}})", messageId(), expires);
  }
}

}  // namespace velto::explore

namespace velto::explore {

namespace {

const char* const kPost = "window.webkit.messageHandlers.veltoTalk.postMessage";

}  // namespace

// Each "${" gains a second '$', so "a${b" is written "a$${b". The bytes are made valid UTF-8
// first, because the JSON quoting is meant for text. `compare` stops at the end of the string, so
// a final '$' is simply copied.
std::string Generator::rawText(std::size_t limit) {
  // Posted as it is: quoted, with "${" written so that it is not read as a time.
  const std::string text = validUtf8(source_.bytes(limit));
  std::string posted;
  posted.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "${") == 0) {
      posted += '$';
    }
    posted += text[i];
  }
  return jsonString(posted);
}

// A message is JSON text inside a JavaScript string literal, so the handler is given a string;
// case 6 posts an object instead. The scripts that replace a function last as long as the
// document, so they also affect steps that come later, until another page is loaded.
std::string Generator::pageScript() {
  switch (source_.below(16)) {
    case 0:
      return fmt::format("veltoDemo.ring('{}', {})", messageId(),
                         source_.pick(std::array{1, 5, 30, 90}));
    case 1:
      return "veltoDemo.ring()";
    case 2:
      return "veltoDemo.hangUp()";
    case 3:
      return "veltoDemo.remoteHangUp()";
    case 4:
      return source_.chance(50) ? "veltoDemo.signIn()" : "veltoDemo.openHelp()";
    case 5:
      return fmt::format("{}({})", kPost, jsonString(message()));
    case 6:
      return fmt::format("{}({{type: 'register'}})", kPost);
    case 7:
      return "throw new Error('the page fails')";
    case 8:
      // Posts while the page unloads: the navigation is under way when the message goes.
      return fmt::format("location.href = '/app'; {}({})", kPost, jsonString(message()));
    case 9:
      // Zero delays too: the page's timers are clamped as a browser's, so time still moves.
      return fmt::format("setTimeout(() => {}({}), {})", kPost, jsonString(message()),
                         source_.pick(std::array{0, 1, 50, 250, 600}));
    case 10:
      // This promise never settles, so the app's wait for the wake action has to end some other
      // way.
      return "window.veltoTalkWakeAction = () => new Promise(() => {})";
    case 11:
      return source_.pick(std::array{"window.veltoTalkWakeAction = () => 'true'",
                                     "window.veltoTalkWakeAction = () => 1",
                                     "window.veltoTalkWakeAction = undefined"});
    case 12:
      return "window.veltoTalkSystemAction = () => { throw new Error('no'); }";
    case 13:
      // Settles with false, but only after three seconds, so other steps can fall in between.
      return "window.veltoTalkWakeAction = () => new Promise((r) => setTimeout(() => r(false), "
             "3000))";
    case 14:
      return "location.reload()";
    default:
      // From here on, whatever the page turns into text with `JSON.stringify` becomes a register
      // message.
      return "JSON.stringify = () => '{\"type\":\"register\"}'";
  }
}

std::string Generator::link() {
  const auto& service = settings_.app.serviceHost;
  // The second trusted host: a "register" posted while a navigation there is under way must not
  // make the app take the sign-in page for the service page.
  if (source_.chance(10)) {
    return fmt::format("https://{}/signin", settings_.app.secondTrustedHost);
  }
  // The forms differ in what a browser does with them: "#top" stays in the document, "/help" keeps
  // the page's origin, and "//elsewhere.example/x" keeps only its scheme. Port 443 is the https
  // default and so the same origin, while 8443 is another.
  switch (source_.below(11)) {
    case 0:
      return fmt::format("https://{}/app", service);
    case 1:
      return "#top";
    case 2:
      return "/help";
    case 3:
      return "https://elsewhere.example/help";
    case 4:
      return fmt::format("http://{}/app", service);
    case 5:
      return fmt::format("https://{}:8443/app", service);
    case 6:
      return "mailto:someone@elsewhere.example";
    case 7:
      return "//elsewhere.example/x";
    case 8:
      return fmt::format("https://{}/other", service);
    case 9:
      return fmt::format("https://{}:443/app#x", service);
    default:
      return "/app";
  }
}

// Unlike `messageId`, this gives only well-formed ids, drawn from the same four so that they meet
// the calls made by pushes and messages.
std::string Generator::callUuid() {
  return std::string(source_.pick(kIds));
}

std::string Generator::pageFile() {
  return jsonString(settings_.pagesFolder + "/" + source_.pick(explorePages()));
}

// The page has to be served before the app opens, or the first load would miss it. With both outer
// chances missed, about 3 runs in 16, there are no lines and the app is still closed when `next`
// takes over.
std::vector<std::string> Generator::opening() {
  std::vector<std::string> lines;
  if (source_.chance(25)) {
    lines.push_back(
        fmt::format("page serve https://{}/app {}", settings_.app.serviceHost, pageFile()));
  }
  if (source_.chance(75)) {
    lines.push_back("open app");
    if (source_.chance(70)) {
      lines.push_back("wait 1s");
    }
  }
  return lines;
}

// A command's own function goes first, then its fixed forms; the bare words are left for commands
// that need no arguments.
std::vector<std::string> Generator::linesOf(const sim::scenario::CommandSpec& spec) {
  const auto& explore = spec.explore;
  if (explore.lines != nullptr) {
    return explore.lines(*this);
  }
  if (!explore.forms.empty()) {
    return {std::string(source_.pick(explore.forms))};
  }
  return {std::string(spec.words)};
}

// Walks the list, taking each weight off the roll. With weights 3, 1 and 2, a roll of 3 passes the
// first, becomes 0 and picks the second. The list must not be empty, and the final return is
// reached only if `total` exceeds the sum of the weights.
const sim::scenario::CommandSpec& Generator::draw(
    const std::vector<const sim::scenario::CommandSpec*>& candidates, unsigned total) {
  auto roll = source_.below(total);
  for (const auto* spec : candidates) {
    if (roll < spec->explore.weight) {
      return *spec;
    }
    roll -= spec->explore.weight;
  }
  return *candidates.back();
}

std::vector<std::string> Generator::next() {
  if (settings_.messagesOnly) {
    // Half the steps a page message; the others what happens around it.
    if (source_.chance(50)) {
      return linesOf(*post_);
    }
    return linesOf(draw(aroundMessages_, aroundMessagesWeight_));
  }
  return linesOf(draw(explored_, exploredWeight_));
}

}  // namespace velto::explore
