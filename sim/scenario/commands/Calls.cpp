// The system's call screen (the user's taps, the system's refusals, resets and timing) and the
// audio session.
#include <fmt/format.h>

#include <array>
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

// A call's UUID now and then; mostly none, for the newest call.
Lines callTap(ExploreChoices& choose, std::string_view words) {
  return {std::string(words) + (choose.chance(40) ? " " + choose.callUuid() : "")};
}

}  // namespace

std::vector<CommandSpec> callCommands() {
  using C = Command;
  using P = const ParseContext&;
  using R = RunContext&;
  return {
      {.words = "call answer",
       .usage = "call answer [UUID]",
       .help = "the user taps Answer (the newest ringing call by default)",
       .parse = [](Cursor& c, C& cmd, P) { cmd.uuid = optionalUUID(c, "call answer"); },
       .run = [](R run, const C& cmd) -> Failure {
         run.device.callScreen().userAnswers(cmd.uuid);
         return std::nullopt;
       },
       .section = "calls",
       .details = "The user taps Answer on the ringing call with this UUID (the newest ringing "
                  "call without one).",
       .examples = {"call answer"},
       .explore = {.weight = 54,
                   .lines = [](ExploreChoices& choose) { return callTap(choose, "call answer"); }}},
      {.words = "call decline",
       .usage = "call decline [UUID]",
       .help = "the user taps Decline on a ringing call (the newest ringing call by default)",
       .parse = [](Cursor& c, C& cmd, P) { cmd.uuid = optionalUUID(c, "call decline"); },
       .run = [](R run, const C& cmd) -> Failure {
         run.device.callScreen().userDeclines(cmd.uuid);
         return std::nullopt;
       },
       .section = "calls",
       .details = "The user taps Decline on the ringing call with this UUID (the newest ringing "
                  "call without one). A call already answered has no Decline button: nothing "
                  "happens to it.",
       .explore = {.weight = 18,
                   .lines =
                       [](ExploreChoices& choose) { return callTap(choose, "call decline"); }}},
      {.words = "call end",
       .usage = "call end [UUID]",
       .help = "the user hangs up a call (the newest by default): End, or Decline while it rings",
       .parse = [](Cursor& c, C& cmd, P) { cmd.uuid = optionalUUID(c, "call end"); },
       .run = [](R run, const C& cmd) -> Failure {
         run.device.callScreen().userEnds(cmd.uuid);
         return std::nullopt;
       },
       .section = "calls",
       .details = "The user hangs up the call with this UUID (the newest call that has not ended, "
                  "without one): End once it is answered, Decline while it rings.",
       .examples = {"call end 5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"},
       .explore = {.weight = 36,
                   .lines = [](ExploreChoices& choose) { return callTap(choose, "call end"); }}},
      {.words = "call refuse-next",
       .usage = "call refuse-next REASON",
       .help = "the system refuses the next new call: do-not-disturb, blocked, in-use, unknown, "
               "unentitled",
       .parse = refusal,
       .run = [](R run, const C& cmd) -> Failure {
         run.device.callScreen().refuseNextReport(cmd.refusal);
         return std::nullopt;
       },
       .section = "calls",
       .details = "The system refuses the next new-call report: `do-not-disturb`, `blocked`, "
                  "`in-use` (UUID already exists), `unknown`, `unentitled`.",
       .examples = {"call refuse-next do-not-disturb"},
       .explore = {.weight = 18,
                   .forms = {"call refuse-next do-not-disturb", "call refuse-next blocked",
                             "call refuse-next in-use", "call refuse-next unknown",
                             "call refuse-next unentitled"}}},
      {.words = "call reset",
       .usage = "call reset",
       .help = "the system resets the call provider: every call is gone",
       .run = [](R run, const C&) -> Failure {
         run.device.callScreen().reset();
         return std::nullopt;
       },
       .section = "calls",
       .details = "The system resets the call provider: every call it knew is gone.",
       .explore = {.weight = 18}},
      {.words = "call action-timeout",
       .usage = "call action-timeout DURATION",
       .help = "actions not completed within this time time out",
       .parse = [](Cursor& c, C& cmd,
                   P) { cmd.duration = durationArgument(c, "call action-timeout"); },
       .run = [](R run, const C& cmd) -> Failure {
         run.device.callScreen().setActionTimeout(cmd.duration);
         return std::nullopt;
       },
       .section = "calls",
       .details = "Answer and end actions not completed within this time are timed out (default "
                  "10 s).",
       .examples = {"call action-timeout 3s"},
       .explore = {.weight = 18,
                   .forms = {"call action-timeout 1s", "call action-timeout 3s",
                             "call action-timeout 10s"}}},
      {.words = "call latency",
       .usage = "call latency DURATION",
       .help = "time the system takes to answer a new-call report",
       .parse = [](Cursor& c, C& cmd, P) { cmd.duration = durationArgument(c, "call latency"); },
       .run = [](R run, const C& cmd) -> Failure {
         run.device.callScreen().setReportLatency(cmd.duration);
         return std::nullopt;
       },
       .section = "calls",
       .details = "Time the system takes to answer a new-call report (default 300 ms). The app "
                  "has 30 s from its push callback to call the push's completion; when the system "
                  "answers the push's report later than that, the 30 s count from the answer, "
                  "since the app may wait for it.",
       // Now and then a system slower than the push deadline, which is not the app's fault.
       .explore =
           {.weight = 18,
            .lines = [](ExploreChoices& choose) -> Lines {
              if (choose.chance(20)) {
                return {"call latency 31s"};
              }
              return {std::string("call latency ") + choose.pick(std::array{"0ms", "300ms", "2s"})};
            }}},
      {.words = "audio fail",
       .usage = "audio fail",
       .help = "setting up the audio session fails from now on",
       .run = [](R run, const C&) -> Failure {
         run.device.audio().failSetUp();
         return std::nullopt;
       },
       .section = "audio",
       .details = "Every audio session set-up fails from now on (another app holds audio with a "
                  "higher priority).",
       .examples = {"audio fail"},
       .explore = {.weight = 18}},
      {.words = "audio ok",
       .usage = "audio ok",
       .help = "setting up the audio session works again",
       .run = [](R run, const C&) -> Failure {
         run.device.audio().restoreSetUp();
         return std::nullopt;
       },
       .section = "audio",
       .details = "Set-ups succeed again.",
       .explore = {.weight = 18}},
  };
}

}  // namespace velto::sim::scenario
