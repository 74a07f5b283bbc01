// VoIP push payloads of any shape delivered to the running app, twice (as a service retries), with
// an answer in between: no platform rule broken, every push completed once, the call screen and
// the app agreeing (the explorer's invariants).
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include <boost/json/parse.hpp>

#include "explore/Checker.h"
#include "explore/Generator.h"
#include "fuzz/FuzzApp.h"
#include "sim/Device.h"
#include "sim/push/PushService.h"
#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"

namespace {

namespace p = velto::platform;

// The input as a JSON object, or, when it is none, as the text of an "id" and an "expires" (the
// two halves of the input, split at its first newline).
p::JSONObject payload(std::string_view text) {
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  if (!error && value.is_object()) {
    return value.as_object();
  }
  const auto newline = text.find('\n');
  p::JSONObject object;
  object["id"] = velto::explore::validUtf8(std::string(text.substr(0, newline)));
  if (newline != std::string_view::npos) {
    object["expires"] = velto::explore::validUtf8(std::string(text.substr(newline + 1)));
  }
  return object;
}

void check(velto::explore::Checker& checker, velto::sim::Device& device, bool end) {
  const auto finding = end ? checker.atEnd(device) : checker.afterStep(device);
  if (finding) {
    std::cerr << device.trace().text();
    velto::fuzz::broken(finding->invariant + ": " + finding->detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto profile = velto::fuzz::appProfile();
  const auto object = payload(std::string_view(reinterpret_cast<const char*>(data), size));
  velto::explore::Checker checker(profile);
  velto::sim::scenario::RunOptions options;
  options.app = profile;
  options.makeAppDelegate = [] { return std::make_shared<velto::app::AppDelegate>(); };
  options.pack = &velto::pack::veltoVavoPack();
  // The stand-in page answers every script at once: fast, and enough for pushes.
  options.demoPages = false;
  options.prepare = [&checker](velto::sim::Device& device) { checker.attach(device); };
  velto::sim::scenario::Session session(options, "push.scenario");
  auto& device = session.device();
  const auto play = [&](const char* line) {
    std::string error;
    session.execute(*velto::sim::scenario::parseLine(line, 1, &error, profile));
    check(checker, device, false);
  };
  play("open app");
  play("page post {\"type\":\"register\"}");
  play("wait 1s");
  device.pushService().deliverVoIPPush(object);
  device.runUntilIdle();
  check(checker, device, false);
  play("wait 500ms");
  play("call answer");
  device.pushService().deliverVoIPPush(object);
  device.runUntilIdle();
  check(checker, device, false);
  play("wait 2m");
  session.finish();
  check(checker, device, true);
  return 0;
}
