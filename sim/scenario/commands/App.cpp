// The app and time: the user opens the app, virtual time passes; and the app's bundle.
#include <fmt/format.h>

#include <array>

#include "sim/Device.h"
#include "sim/foundation/Bundle.h"
#include "sim/push/PushService.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/trace/EventNames.h"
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
      {.words = "open app",
       .usage = "open app",
       .help = "the user opens the app (launches it, or brings it to the foreground)",
       .run = openApp,
       .section = "app",
       .details = "The user opens the app: it is launched in the foreground, or brought to the "
                  "foreground when it runs in the background. After `app terminate`, it is a new "
                  "launch.",
       .examples = {"open app"},
       .explore = {.weight = 21}},
      {.words = "wait",
       .usage = "wait DURATION | wait for push",
       .help =
           "lets virtual time pass: 500ms, 2s, 1.5s, 1m, 1m30s (at most 2400h); 'wait for push' "
           "waits on the wall clock until the push endpoint has answered one more request",
       .parse = waitArguments,
       .run = [](RunContext& run, const Command& cmd) -> Failure {
         return cmd.text == "push" ? waitForPush(run, cmd) : wait(run, cmd);
       },
       .section = "time",
       .forms = {{"wait DURATION",
                  "Virtual time passes; timers, loads and replies that fall due run in order. On "
                  "the real engine too, the time moves only while the engine is quiet: a wait "
                  "costs the wall time the engine works in it (the page's timers, loads, "
                  "scripts), not its length."},
                 {"wait for push",
                  "Waits on the wall clock until the push endpoint (`--push-endpoint`) has "
                  "answered one more provider request, delivered or refused, within `--timeout`. "
                  "Each `wait for push` takes one request, so a request that came before the line "
                  "is not missed. Without an endpoint the line fails."}},
       .examples = {"wait 500ms", "wait 1m30s", "wait for push"},
       // Never `wait for push`: the explored phone has no push endpoint.
       .explore = {.weight = 173,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     return {"wait " + choose.duration(!choose.chance(72))};
                   }}},
      {.words = "app terminate",
       .usage = "app terminate",
       .help = "the system ends the app's process (as it does in the background); nothing if not "
               "running",
       .run = [](RunContext& run, const Command&) -> Failure {
         if (!run.device.appRunning()) {
           run.device.log(area::system, Direction::world, event::system::nothingToEnd);
           return std::nullopt;
         }
         run.device.terminateApp("the system ended it");
         return std::nullopt;
       },
       .section = "app",
       .details = "The system ends the app's process, as it ends an app in the background: the "
                  "app's objects are dropped and nothing queued for it runs, even in a later "
                  "process (`app terminated  why=\"the system ended it\"`). Traced as nothing to "
                  "end when the app is not running.",
       .examples = {"app terminate"},
       .explore = {.weight = 3}},
      {.words = "app launch",
       .usage = "app launch background",
       .help = "the system launches the app in the background; nothing if it runs",
       .parse = launchKind,
       .run = [](RunContext& run, const Command&) -> Failure {
         if (run.device.appRunning()) {
           run.device.log(area::system, Direction::world, event::system::nothingToLaunch);
           return std::nullopt;
         }
         run.device.launchInBackground();
         return std::nullopt;
       },
       .section = "app",
       .details = "The system launches the app in the background (as a push does); traced as "
                  "nothing to launch when it runs.",
       .examples = {"app launch background"},
       .explore = {.weight = 3, .forms = {"app launch background"}}},
  };
}

std::vector<CommandSpec> bundleCommands() {
  return {
      {.words = "bundle id",
       .usage = "bundle id TEXT|none",
       .help = "the app bundle's identifier",
       .parse = bundleId,
       .run = [](RunContext& run, const Command& cmd) -> Failure {
         run.device.bundle().changeIdentifier(cmd.none ? std::nullopt
                                                       : std::optional<std::string>(cmd.text));
         return std::nullopt;
       },
       .section = "bundle",
       .details = "The app bundle's identifier (`none`: it has none; `\"none\"` for the text).",
       .examples = {"bundle id example.other.app"},
       // Another app's identifier, none, or the app's own back.
       .explore =
           {.weight = 8,
            .lines = [](ExploreChoices& choose) -> Lines {
              if (choose.chance(50)) {
                return {"bundle id " + choose.app().bundleIdentifier};
              }
              return {choose.pick(std::array{"bundle id example.other.app", "bundle id none"})};
            }}},
      {.words = "bundle info",
       .usage = "bundle info KEY JSON|none",
       .help = "a value of the bundle's information property list",
       .parse = bundleInfo,
       .run = [](RunContext& run, const Command& cmd) -> Failure {
         run.device.bundle().changeInfoValue(
             cmd.text, cmd.none ? std::nullopt : std::optional<p::JSONValue>(cmd.value));
         return std::nullopt;
       },
       .section = "bundle",
       .details = "A value of the bundle's information property list (`none` removes it).",
       .examples = {R"(bundle info VeltoAPNsEnvironment "development")"},
       .explore = {.weight = 4,
                   .forms = {R"(bundle info VeltoAPNsEnvironment "development")",
                             "bundle info VeltoAPNsEnvironment none"}}},
  };
}

}  // namespace velto::sim::scenario
