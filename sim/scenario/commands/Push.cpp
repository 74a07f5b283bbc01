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

// Turns pairs of digits into bytes, the first digit being the high half: '00ff' becomes 0 and 255.
// Empty text is refused, so a token of no bytes has to be asked for with the word 'empty'.
std::vector<std::uint8_t> hexToken(std::string_view hex) {
  const bool digits =
      std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  // An odd number of digits would leave half a byte: 'abc' is refused, not padded. A '0x' prefix
  // fails too, as x is no hexadecimal digit.
  if (hex.empty() || hex.size() % 2 != 0 || !digits) {
    fail(fmt::format("bad token '{}': write hexadecimal digits, two a byte, 'random' or 'empty'",
                     hex));
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    // The result needs no check: the digits were tested above, and two of them give at most 255,
    // which fits the byte.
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
  // The two words are tested before the digits. Neither can be mistaken for a token, as both
  // contain letters that are not hexadecimal.
  if (word == "empty") {
    // A token of no bytes, which a real service never issues but an app must survive.
    command.token.clear();
  } else if (word == "random") {
    // Only the wish is noted here; issueToken draws the bytes when the line plays, so parsing a
    // scenario uses up no random numbers.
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
  // A reference, so that the draws move the device's own generator on; a copy would leave it where
  // it was. The stream has its own name, which keeps it apart from the device's other random
  // choices.
  auto& random = run.device.random("scenario-token");
  std::vector<std::uint8_t> bytes(32);
  for (auto& byte : bytes) {
    // The cast keeps the low eight bits of each draw, so the 32 bytes take 32 draws.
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
  // The whole rest of the line is the payload: unlike page post, this command has no options after
  // its JSON. The text is kept as a template so that an expiry such as `${now+30s}` counts from
  // the delivery.
  command.payload = makeTemplate(std::string(rest));
  // The shape is checked on the probe while the scenario is read. The run step calls as_object()
  // without a test of its own and relies on this, so a list or a number has to be refused here.
  if (!readJson(command.payload.probe(), column, true).value.is_object()) {
    fail("'push voip' needs a JSON object: a push payload is a dictionary");
  }
}

}  // namespace

std::vector<CommandSpec> pushCommands() {
  // An entry describes itself with either `details` or `forms`, and withReference reports one that
  // has both or neither. The entries without a parse step are complete with their words alone.
  return {
      {.words = "push token",
       .usage = "push token HEX|random|empty",
       .help = "the push service issues a new device token (empty: one of no bytes)",
       .parse = token,
       .run = issueToken,
       .section = "push",
       .forms = {{"push token HEX",
                  "The service issues this device token; a registered app receives it."},
                 {"push token random", "The same with a fresh random token (from the seed)."},
                 {"push token empty",
                  "The same with a token of no bytes (`token=\"\"`), which a real service never "
                  "issues but an app must survive."}},
       .examples = {"push token 00112233445566778899aabbccddeeff", "push token random",
                    "push token empty"},
       .explore = {.weight = 25,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     // One line in ten issues the empty token; the rest is split evenly, about 45
                     // in 100 for a random token and 45 for the fixed one. Repeating the fixed one
                     // lets the app meet a token it already has.
                     if (choose.chance(10)) {
                       return {"push token empty"};
                     }
                     return {choose.chance(50) ? "push token random"
                                               : "push token 00112233445566778899aabbccddeeff"};
                   }}},
      {.words = "push invalidate",
       .usage = "push invalidate",
       .help = "the push service invalidates the device token",
       .run = [](RunContext& run, const Command&) -> Failure {
         run.device.pushService().invalidateToken();
         return std::nullopt;
       },
       .section = "push",
       .details = "The service invalidates the token; a registered app is told.",
       .examples = {"push invalidate"},
       .explore = {.weight = 18}},
      {.words = "push voip",
       .usage = "push voip JSON",
       .help = "the push service delivers a VoIP push with this payload",
       .parse = voip,
       .run = [](RunContext& run, const Command& cmd) -> Failure {
         // The time is taken once, when the push is delivered, so all placeholders in a payload
         // count from the same moment.
         const auto now = run.device.loop().now();
         run.device.pushService().deliverVoIPPush(
             expandedJson(cmd.payload.expand(now)).as_object());
         return std::nullopt;
       },
       .section = "push",
       .details = "The service delivers a VoIP push with this payload (a JSON object). An app "
                  "that is not running is launched in the background and receives the push once "
                  "it has registered.",
       .examples =
           {R"(push voip {"id":"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f","expires":"${now+30s}"})"},
       // A burst now and then: a service retries, or several callers at once.
       .explore = {.weight = 50,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     Lines lines;
                     // Each push of the burst is a line of its own with a payload of its own, and
                     // there is at least one.
                     for (auto count = 1 + choose.below(3); count > 0; --count) {
                       lines.push_back("push voip " + choose.pushPayload());
                     }
                     return lines;
                   }}},
      {.words = "push offline",
       .usage = "push offline",
       .help = "the phone leaves the push service: pushes wait there (the latest one, until its "
               "expiration)",
       .run = [](RunContext& run, const Command&) -> Failure {
         // The state stays until a push online line sets it back, so pushes in the lines between
         // are the ones affected.
         run.device.pushService().setReachable(false);
         return std::nullopt;
       },
       .section = "push",
       .details = "The phone leaves the push service (no network to it). The service keeps the "
                  "latest push for the phone (an earlier one is dropped: `VoIP push dropped … a "
                  "newer push for the app replaces it`) until its expiration; a push whose "
                  "expiration is 0, or has passed, is tried once and dropped. A `push voip` line "
                  "has no expiration: it is kept.",
       .examples = {"push offline"},
       .explore = {.weight = 4}},
      {.words = "push online",
       .usage = "push online",
       .help = "the phone is back on the push service, which delivers the push it kept",
       .run = [](RunContext& run, const Command&) -> Failure {
         run.device.pushService().setReachable(true);
         return std::nullopt;
       },
       .section = "push",
       .details = "The phone is back on the push service, which delivers the push it kept (`kept "
                  "VoIP push delivered`).",
       .examples = {"push online"},
       .explore = {.weight = 4}},
  };
}

}  // namespace velto::sim::scenario
