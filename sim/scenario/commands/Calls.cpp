// The system's call screen (the user's taps, the system's refusals, resets and timing) and the
// audio session.
#include <fmt/format.h>

#include <map>

#include "sim/Device.h"
#include "sim/calls/Audio.h"
#include "sim/calls/CallScreen.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

std::optional<p::UUID> optionalUUID(Cursor& cursor, std::string_view command) {
  const auto word = cursor.word();
  if (word.empty()) {
    return std::nullopt;
  }
  auto uuid = p::UUID::fromString(word);
  if (!uuid) {
    fail(
        fmt::format("bad call UUID '{}': write 36 characters, such as "
                    "7f0c1e2a-0000-4000-8000-000000000001",
                    word));
  }
  expectEnd(cursor, fmt::format("{} {}", command, word));
  return uuid;
}

void refusal(Cursor& cursor, Command& command, const ParseContext&) {
  static const std::map<std::string_view, p::IncomingCallError> reasons{
      {"do-not-disturb", p::IncomingCallError::filteredByDoNotDisturb},
      {"blocked", p::IncomingCallError::filteredByBlockList},
      {"in-use", p::IncomingCallError::callUUIDAlreadyExists},
      {"unknown", p::IncomingCallError::unknown},
      {"unentitled", p::IncomingCallError::unentitled},
  };
  const auto word = cursor.word();
  const auto found = reasons.find(word);
  if (found == reasons.end()) {
    const std::vector<std::string> names{"do-not-disturb", "blocked", "in-use", "unknown",
                                         "unentitled"};
    if (word.empty()) {
      fail(fmt::format("'call refuse-next' needs a reason: {}", join(names)));
    }
    failChoice("refusal reason", word, names);
  }
  command.refusal = found->second;
  expectEnd(cursor, fmt::format("call refuse-next {}", word));
}

}  // namespace

std::vector<CommandSpec> callCommands() {
  using C = Command;
  using P = const ParseContext&;
  using R = RunContext&;
  return {
      {"call answer", "call answer [UUID]",
       "the user taps Answer (the newest ringing call by default)",
       [](Cursor& c, C& cmd, P) { cmd.uuid = optionalUUID(c, "call answer"); },
       [](R run, const C& cmd) -> Failure {
         run.device.callScreen().userAnswers(cmd.uuid);
         return std::nullopt;
       }},
      {"call decline", "call decline [UUID]",
       "the user taps Decline on a ringing call (the newest ringing call by default)",
       [](Cursor& c, C& cmd, P) { cmd.uuid = optionalUUID(c, "call decline"); },
       [](R run, const C& cmd) -> Failure {
         run.device.callScreen().userDeclines(cmd.uuid);
         return std::nullopt;
       }},
      {"call end", "call end [UUID]",
       "the user hangs up a call (the newest by default): End, or Decline while it rings",
       [](Cursor& c, C& cmd, P) { cmd.uuid = optionalUUID(c, "call end"); },
       [](R run, const C& cmd) -> Failure {
         run.device.callScreen().userEnds(cmd.uuid);
         return std::nullopt;
       }},
      {"call refuse-next", "call refuse-next REASON",
       "the system refuses the next new call: do-not-disturb, blocked, in-use, unknown, "
       "unentitled",
       refusal,
       [](R run, const C& cmd) -> Failure {
         run.device.callScreen().refuseNextReport(cmd.refusal);
         return std::nullopt;
       }},
      {"call reset", "call reset", "the system resets the call provider: every call is gone",
       nullptr,
       [](R run, const C&) -> Failure {
         run.device.callScreen().reset();
         return std::nullopt;
       }},
      {"call action-timeout", "call action-timeout DURATION",
       "actions not completed within this time time out",
       [](Cursor& c, C& cmd, P) { cmd.duration = durationArgument(c, "call action-timeout"); },
       [](R run, const C& cmd) -> Failure {
         run.device.callScreen().setActionTimeout(cmd.duration);
         return std::nullopt;
       }},
      {"call latency", "call latency DURATION", "time the system takes to answer a new-call report",
       [](Cursor& c, C& cmd, P) { cmd.duration = durationArgument(c, "call latency"); },
       [](R run, const C& cmd) -> Failure {
         run.device.callScreen().setReportLatency(cmd.duration);
         return std::nullopt;
       }},
      {"audio fail", "audio fail", "setting up the audio session fails from now on", nullptr,
       [](R run, const C&) -> Failure {
         run.device.audio().failSetUp();
         return std::nullopt;
       }},
      {"audio ok", "audio ok", "setting up the audio session works again", nullptr,
       [](R run, const C&) -> Failure {
         run.device.audio().restoreSetUp();
         return std::nullopt;
       }},
  };
}

}  // namespace velto::sim::scenario
