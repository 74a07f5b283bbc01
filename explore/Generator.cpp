#include "explore/Generator.h"

#include <fmt/format.h>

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

constexpr std::array<std::string_view, 14> kDurations{
    "0ms",   "10ms", "100ms", "200ms", "250ms", "300ms", "500ms",
    "800ms", "1s",   "2s",    "3s",    "5s",    "12s",   "31s",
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
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xc2 && lead < 0xe0 ? 2
                         : lead >= 0xe0 && lead < 0xf0 ? 3
                         : lead >= 0xf0 && lead < 0xf5 ? 4
                                                       : 0;
    bool ok = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    if (ok && length >= 3) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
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

std::string jsonString(const std::string& text) {
  return boost::json::serialize(boost::json::string(text));
}

Generator::Generator(Source& source, GeneratorSettings settings)
    : source_(source), settings_(std::move(settings)) {}

std::string Generator::id() {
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

std::string Generator::origin() {
  const auto& service = settings_.app.serviceHost;
  switch (source_.below(12)) {
    case 0:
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
        return fmt::format("${{now+{}}}", source_.pick(std::array{"100ms", "2s", "30s", "2m"}));
    }
  };
  static constexpr std::array<std::string_view, 6> kTypes{"ring", "connected", "ended",
                                                          "ring", "register",  "hello"};
  const auto type = source_.pick(kTypes);
  if (type == "register") {
    return source_.chance(80) ? R"({"type":"register"})"
                              : fmt::format(R"({{"type":"register","id":"{}"}})", id());
  }
  if (type == "ring") {
    const char* video = source_.pick(std::array{"", ",\"video\":true", ",\"video\":\"true\""});
    return fmt::format(R"({{"type":"ring","id":"{}","expires":{}{}}})", id(), expires(), video);
  }
  return fmt::format(R"({{"type":"{}","id":"{}"}})", type, id());
}

std::string Generator::pushPayload() {
  const auto expires = source_.pick(
      std::array{"${now+30s}", "${now+30s}", "${now+2s}", "${now+2m}", "${now-1s}", "soon", ""});
  switch (source_.below(10)) {
    case 0:
      return "{}";
    case 1:
      return fmt::format(R"({{"id":"{}"}})", id());
    case 2:
      return fmt::format(R"({{"id":"{}","expires":${{now+20s}}}})", id());
    case 3:
      return fmt::format(R"({{"id":7,"expires":"{}"}})", expires);
    case 4:
      return fmt::format(R"({{"expires":"{}","extra":[1,{{"a":null}}]}})", expires);
    default:
      return fmt::format(R"({{"id":"{}","expires":"{}"}})", id(), expires);
  }
}

}  // namespace velto::explore

namespace velto::explore {

namespace {

const char* const kPost = "window.webkit.messageHandlers.veltoTalk.postMessage";

}  // namespace

std::string Generator::rawText(std::size_t limit) {
  // Posted as it is: quoted, with "${" written so that it is not read as a time.
  std::string text = validUtf8(source_.bytes(limit));
  for (auto at = text.find("${"); at != std::string::npos; at = text.find("${", at + 3)) {
    text.insert(at, "$");
  }
  return jsonString(text);
}

std::string Generator::pageScript() {
  switch (source_.below(16)) {
    case 0:
      return fmt::format("veltoDemo.ring('{}', {})", id(), source_.pick(std::array{1, 5, 30, 90}));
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
      return "window.veltoTalkWakeAction = () => new Promise(() => {})";
    case 11:
      return source_.pick(std::array{"window.veltoTalkWakeAction = () => 'true'",
                                     "window.veltoTalkWakeAction = () => 1",
                                     "window.veltoTalkWakeAction = undefined"});
    case 12:
      return "window.veltoTalkSystemAction = () => { throw new Error('no'); }";
    case 13:
      return "window.veltoTalkWakeAction = () => new Promise((r) => setTimeout(() => r(false), "
             "3000))";
    case 14:
      return "location.reload()";
    default:
      return "JSON.stringify = () => '{\"type\":\"register\"}'";
  }
}

std::string Generator::linkURL() {
  const auto& service = settings_.app.serviceHost;
  // The second trusted host: a "register" posted while a navigation there is under way must not
  // make the app take the sign-in page for the service page.
  if (source_.chance(10)) {
    return fmt::format("https://{}/signin", settings_.app.secondTrustedHost);
  }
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

std::vector<std::string> Generator::world() {
  switch (source_.below(10)) {
    case 0:
      // Now and then the system ends the app, and a push or the user starts it again.
      if (source_.chance(15)) {
        return {source_.pick(std::array{"app terminate", "app launch background"})};
      }
      return {"open app"};
    case 1:
    case 2: {
      // A burst: a service retries, or several callers at once.
      std::vector<std::string> lines;
      const auto count = 1 + source_.below(3);
      for (std::size_t i = 0; i < count; ++i) {
        lines.push_back("push voip " + pushPayload());
      }
      return lines;
    }
    case 3:
      if (source_.chance(10)) {
        return {"push token empty"};
      }
      return {source_.chance(50) ? "push token random"
                                 : "push token 00112233445566778899aabbccddeeff"};
    case 4:
      // The phone off the push service for a while: pushes meanwhile wait there.
      if (source_.chance(30)) {
        return {source_.pick(std::array{"push offline", "push online"})};
      }
      return {"push invalidate"};
    default:
      return {"wait " + duration(false)};
  }
}

std::vector<std::string> Generator::calls() {
  const auto maybeId = [this] {
    return source_.chance(40) ? " " + std::string(source_.pick(kIds)) : "";
  };
  switch (source_.below(14)) {
    case 0:
    case 1:
    case 2:
      return {"call answer" + maybeId()};
    case 3:
      return {"call decline" + maybeId()};
    case 4:
    case 5:
      return {"call end" + maybeId()};
    case 6:
      return {"call refuse-next " +
              std::string(source_.pick(
                  std::array{"do-not-disturb", "blocked", "in-use", "unknown", "unentitled"}))};
    case 7:
      return {"call reset"};
    case 8:
      return {"call action-timeout " + std::string(source_.pick(std::array{"1s", "3s", "10s"}))};
    case 9:
      // Now and then a system slower than the push deadline, which is not the app's fault.
      if (source_.chance(20)) {
        return {"call latency 31s"};
      }
      return {"call latency " + std::string(source_.pick(std::array{"0ms", "300ms", "2s"}))};
    case 10:
      return {"audio fail"};
    case 11:
      return {"audio ok"};
    default:
      return {"wait " + duration(true)};
  }
}

std::vector<std::string> Generator::web() {
  static constexpr std::array kTargets{"", " main", " subframe", " new-window"};
  switch (source_.below(12)) {
    case 0:
      return {"network offline"};
    case 1:
    case 2:
      return {"network online"};
    case 3:
      return {"network latency " + std::string(source_.pick(std::array{"0ms", "200ms", "2s"}))};
    case 4:
      return {"network unknown-host " +
              std::string(source_.chance(90) ? "elsewhere.example" : settings_.app.serviceHost)};
    case 5:
      return {"load fail " + std::string(source_.pick(std::array{"cancelled", "timed-out", "-1009",
                                                                 "secure-connection-failed",
                                                                 "WebKitErrorDomain 102"}))};
    case 6:
      return {"web crash"};
    case 7:
      return {"tap link " + linkURL() + source_.pick(kTargets)};
    case 8:
      if (source_.chance(30)) {
        return {"tap form " + linkURL()};
      }
      return {"tap link " + linkURL() + source_.pick(kTargets)};
    case 9:
      return {"tap alert \"Try again\""};
    case 10:
      return {"tap alert Cancel"};
    default:
      return {"wait " + duration(true)};
  }
}

std::vector<std::string> Generator::page() {
  const auto& service = settings_.app.serviceHost;
  switch (source_.below(16)) {
    case 0: {
      std::vector<std::string> lines;
      const auto count = 2 + source_.below(3);
      for (std::size_t i = 0; i < count; ++i) {
        lines.push_back("page post " + message() + origin());
      }
      return lines;
    }
    case 1:
      return {"page post " + rawText(source_.chance(20) ? 600 : 40) + origin()};
    case 2:
      // Around the 512-byte limit once the placeholder is expanded.
      return {
          fmt::format(R"(page post {{"type":"ring","id":"{}","expires":${{now+30s}},"p":"{}"}})",
                      id(), std::string(440 + source_.below(40), 'x'))};
    case 3:
      return {"page post-value " + std::string(source_.pick(std::array{
                                       R"({"type":"register"})", "42",
                                       R"("{\"type\":\"register\"}")", "[1,2]", "null"}))};
    case 4:
    case 5:
      return {"page run " + pageScript()};
    case 6: {
      const auto file = settings_.pagesFolder + "/" + source_.pick(explorePages());
      const auto url = fmt::format("https://{}{}", service, source_.chance(80) ? "/app" : "/other");
      std::vector<std::string> lines{fmt::format("page serve {} {}", url, jsonString(file))};
      if (source_.chance(70)) {
        lines.push_back("tap link " + url);
      }
      return lines;
    }
    case 7:
      return {fmt::format("page scripted https://{}/app", service), "tap link /app"};
    case 8:
      if (source_.chance(50)) {
        return {fmt::format("page subframe https://{}/frame", service)};
      }
      return {"page post not json at all"};
    default:
      return {"page post " + message() + origin()};
  }
}

std::vector<std::string> Generator::rare() {
  switch (source_.below(8)) {
    case 0:
      return {source_.pick(std::array{"bundle id example.other.app", "bundle id none"})};
    case 1:
      return {"bundle id " + settings_.app.bundleIdentifier};
    case 2:
      return {source_.pick(std::array{"bundle info VeltoAPNsEnvironment \"development\"",
                                      "bundle info VeltoAPNsEnvironment none"})};
    case 3:
      return {"say explored step"};
    case 4:
      // An expectation that holds: the line the command before it traces.
      return {"call action-timeout 10s", "expect system times out actions after  after=10.000s"};
    case 5:
      if (source_.chance(50)) {
        // Each of these lines is this step's own: 7 s is a time-out no other step sets, and each
        // expectation takes the line the command before it traced.
        return {"call action-timeout 7s",
                "expect after=7.000s",
                "expect same system times out actions after",
                "call action-timeout 7s",
                "expect next after=7.000s",
                "call action-timeout 7s",
                "expect count 1 after=7.000s",
                "call action-timeout 7s",
                "expect matching after=7\\.0+s$"};
      }
      // Waits for a line that comes, or lets the time pass when it does not.
      return {"network latency 200ms", std::string("expect within ") +
                                           source_.pick(std::array{"1ms", "2s"}) +
                                           " network latency  latency=0.200s"};
    default:
      return {"expect no \"a text no trace line holds\""};
  }
}

std::vector<std::string> Generator::opening() {
  std::vector<std::string> lines;
  if (source_.chance(25)) {
    lines.push_back(
        fmt::format("page serve https://{}/app {}", settings_.app.serviceHost,
                    jsonString(settings_.pagesFolder + "/" + source_.pick(explorePages()))));
  }
  if (source_.chance(75)) {
    lines.push_back("open app");
    if (source_.chance(70)) {
      lines.push_back("wait 1s");
    }
  }
  return lines;
}

std::vector<std::string> Generator::next() {
  if (settings_.messagesOnly) {
    const auto roll = source_.below(10);
    if (roll < 5) {
      const auto kind = source_.below(4);
      if (kind == 0) {
        return {"page post " + rawText(64) + origin()};
      }
      return {"page post " + message() + origin()};
    }
    if (roll < 7) {
      return world();
    }
    if (roll < 9) {
      return calls();
    }
    switch (source_.below(3)) {
      case 0:
        return {"web crash"};
      case 1:
        return {"tap alert \"Try again\""};
      default:
        return {"page run " + pageScript()};
    }
  }
  const auto roll = source_.below(100);
  if (roll < 25) {
    return world();
  }
  if (roll < 50) {
    return calls();
  }
  if (roll < 65) {
    return web();
  }
  if (roll < 97) {
    return page();
  }
  return rare();
}

}  // namespace velto::explore
