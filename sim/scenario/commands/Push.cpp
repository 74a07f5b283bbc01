// The push service: it issues and invalidates the device token and delivers VoIP pushes.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "sim/Device.h"
#include "sim/push/PushService.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::sim::scenario {

namespace {

std::vector<std::uint8_t> hexToken(std::string_view hex) {
  const bool digits =
      std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (hex.empty() || hex.size() % 2 != 0 || !digits) {
    fail(fmt::format("bad token '{}': write hexadecimal digits, two a byte, 'random' or 'empty'",
                     hex));
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

void token(Cursor& cursor, Command& command, const ParseContext&) {
  const auto word = cursor.word();
  if (word.empty()) {
    fail("'push token' needs hexadecimal digits, 'random' or 'empty'");
  }
  if (word == "empty") {
    // A token of no bytes, which a real service never issues but an app must survive.
    command.token.clear();
  } else if (word == "random") {
    command.randomToken = true;
  } else {
    command.token = hexToken(word);
  }
  expectEnd(cursor, fmt::format("push token {}", word));
}

Failure issueToken(RunContext& run, const Command& command) {
  if (!command.randomToken) {
    run.device.pushService().issueToken(command.token);
    return std::nullopt;
  }
  auto& random = run.device.random("scenario-token");
  std::vector<std::uint8_t> bytes(32);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  run.device.pushService().issueToken(std::move(bytes));
  return std::nullopt;
}

void voip(Cursor& cursor, Command& command, const ParseContext&) {
  const auto column = cursor.restOffset();
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail(
        "'push voip' needs a JSON object, such as "
        "{\"id\":\"…\",\"expires\":\"${now+30s}\"}");
  }
  command.payload = makeTemplate(std::string(rest));
  if (!readJson(command.payload.probe(), column, true).value.is_object()) {
    fail("'push voip' needs a JSON object: a push payload is a dictionary");
  }
}

}  // namespace

std::vector<CommandSpec> pushCommands() {
  return {
      {"push token", "push token HEX|random|empty",
       "the push service issues a new device token (empty: one of no bytes)", token, issueToken},
      {"push invalidate", "push invalidate", "the push service invalidates the device token",
       nullptr,
       [](RunContext& run, const Command&) -> Failure {
         run.device.pushService().invalidateToken();
         return std::nullopt;
       }},
      {"push offline", "push offline",
       "the phone leaves the push service: pushes wait there (the latest one, until its "
       "expiration)",
       nullptr,
       [](RunContext& run, const Command&) -> Failure {
         run.device.pushService().setReachable(false);
         return std::nullopt;
       }},
      {"push online", "push online",
       "the phone is back on the push service, which delivers the push it kept", nullptr,
       [](RunContext& run, const Command&) -> Failure {
         run.device.pushService().setReachable(true);
         return std::nullopt;
       }},
      {"push voip", "push voip JSON", "the push service delivers a VoIP push with this payload",
       voip,
       [](RunContext& run, const Command& cmd) -> Failure {
         const auto now = run.device.loop().now();
         run.device.pushService().deliverVoIPPush(
             expandedJson(cmd.payload.expand(now)).as_object());
         return std::nullopt;
       }},
  };
}

}  // namespace velto::sim::scenario
