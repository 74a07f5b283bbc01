// The app and time: the user opens the app, virtual time passes; and the app's bundle.
#include <fmt/format.h>

#include "sim/Device.h"
#include "sim/foundation/Bundle.h"
#include "sim/push/PushService.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/trace/TraceText.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

Failure openApp(RunContext& run, const Command&) {
  run.device.openApp();
  return std::nullopt;
}

Failure wait(RunContext& run, const Command& command) {
  // Time that would pass the end of the clock's count (the year 2262) would turn back instead.
  if (TimePoint::max() - run.device.loop().now() <= command.duration + kLongestDuration) {
    return fmt::format("{}:{}: {}: the phone's clock cannot count that far (it stops at {})",
                       run.scenario, command.line, command.source, formatUtcTime(TimePoint::max()));
  }
  run.device.advance(command.duration);
  return std::nullopt;
}

// `wait for push`: until the push endpoint has answered one more request (delivered or refused),
// on the wall clock, within the run's time limit.
Failure waitForPush(RunContext& run, const Command& command) {
  auto& device = run.device;
  if (!device.pushService().endpointAttached()) {
    return fmt::format("{}:{}: {}: no push endpoint serves this phone (run with --push-endpoint)",
                       run.scenario, command.line, command.source);
  }
  while (!device.pushService().takeAnsweredRequest()) {
    if (device.outOfTime()) {
      return std::nullopt;  // its failure line says so
    }
    device.waitForOutsideWork(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void waitArguments(Cursor& cursor, Command& command, const ParseContext&) {
  if (cursor.peekWord() == "for") {
    cursor.word();
    const auto what = cursor.word();
    if (what != "push") {
      fail(what.empty()
               ? "'wait for' needs 'push'"
               : fmt::format("'wait for {}': only 'wait for push' waits for something", what));
    }
    expectEnd(cursor, "wait for push");
    command.text = "push";
    return;
  }
  command.duration = durationArgument(cursor, "wait");
}

// `app launch background`: the one launch the user cannot start (a foreground one is `open app`).
void launchKind(Cursor& cursor, Command&, const ParseContext&) {
  const auto word = cursor.word();
  if (word != "background") {
    if (word.empty()) {
      fail("'app launch' needs 'background' (the user's launch is 'open app')");
    }
    failChoice("launch", word, {"background"}, "app launch ");
  }
  expectEnd(cursor, "app launch background");
}

void bundleId(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'bundle id' needs an identifier, or 'none'");
  }
  command.none = rest == "none";
  if (!command.none) {
    command.text = maybeQuoted(rest, "the bundle identifier");
  }
}

void bundleInfo(Cursor& cursor, Command& command, const ParseContext&) {
  const auto key = cursor.word();
  if (key.empty()) {
    fail("'bundle info' needs a key and a JSON value (or 'none')");
  }
  command.text = std::string(key);
  const auto column = cursor.restOffset();
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail(fmt::format("'bundle info {}' needs a JSON value, or 'none'", key));
  }
  command.none = rest == "none";
  if (!command.none) {
    command.value = readJson(rest, column, true).value;
  }
}

}  // namespace

std::vector<CommandSpec> appCommands() {
  return {
      {"open app", "open app",
       "the user opens the app (launches it, or brings it to the foreground)", nullptr, openApp},
      {"wait", "wait DURATION | wait for push",
       "lets virtual time pass: 500ms, 2s, 1.5s, 1m, 1m30s (at most 2400h); 'wait for push' waits "
       "on the wall clock until the push endpoint has answered one more request",
       waitArguments,
       [](RunContext& run, const Command& cmd) -> Failure {
         return cmd.text == "push" ? waitForPush(run, cmd) : wait(run, cmd);
       }},
      {"app terminate", "app terminate",
       "the system ends the app's process (as it does in the background); nothing if not running",
       nullptr,
       [](RunContext& run, const Command&) -> Failure {
         if (!run.device.appRunning()) {
           run.device.log(area::system, Direction::world, "app is not running: nothing to end");
           return std::nullopt;
         }
         run.device.terminateApp("the system ended it");
         return std::nullopt;
       }},
      {"app launch", "app launch background",
       "the system launches the app in the background; nothing if it runs", launchKind,
       [](RunContext& run, const Command&) -> Failure {
         if (run.device.appRunning()) {
           run.device.log(area::system, Direction::world, "app is running: nothing to launch");
           return std::nullopt;
         }
         run.device.launchInBackground();
         return std::nullopt;
       }},
  };
}

std::vector<CommandSpec> bundleCommands() {
  return {
      {"bundle id", "bundle id TEXT|none", "the app bundle's identifier", bundleId,
       [](RunContext& run, const Command& cmd) -> Failure {
         run.device.bundle().changeIdentifier(cmd.none ? std::nullopt
                                                       : std::optional<std::string>(cmd.text));
         return std::nullopt;
       }},
      {"bundle info", "bundle info KEY JSON|none",
       "a value of the bundle's information property list", bundleInfo,
       [](RunContext& run, const Command& cmd) -> Failure {
         run.device.bundle().changeInfoValue(
             cmd.text, cmd.none ? std::nullopt : std::optional<p::JSONValue>(cmd.value));
         return std::nullopt;
       }},
  };
}

}  // namespace velto::sim::scenario
