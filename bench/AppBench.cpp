// The app's own work against what it cannot avoid: a page message against the JSON parse of the
// same bytes, a VoIP push up to its new-call report against the parse of its payload.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "bench/Support.h"
#include "controller/TalkController.h"
#include "sim/Device.h"
#include "sim/calls/CallScreen.h"
#include "sim/push/PushService.h"
#include "sim/scenario/Demo.h"
#include "sim/web/WebEngine.h"

namespace velto::bench {
namespace {

namespace p = velto::platform;
using namespace std::chrono_literals;

constexpr std::string_view kCallID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The app open on a fresh phone, its page signed in.
struct OpenApp {
  explicit OpenApp(bool demoPage) : device(deviceOptions()) {
    if (demoPage) {
      const auto options = appOptions(true);
      sim::serveDemoPages(device.webEngine(), options.pack->pages(options.app));
    }
    device.openApp();
    device.advance(1s);
    if (!demoPage) {
      post(R"({"type":"register"})");
    }
    device.advance(1s);
  }

  static sim::DeviceOptions deviceOptions() {
    sim::DeviceOptions options;
    options.makeAppDelegate = [] { return std::make_shared<app::AppDelegate>(); };
    return options;
  }

  void post(const std::string& json) {
    device.webEngine().postMessage(controller::TalkController::messageChannelName(),
                                   p::JSONValue(json), serviceFrame());
    device.runUntilIdle();
  }

  static p::FrameInfo serviceFrame() {
    return p::FrameInfo{true,
                        p::SecurityOrigin{"https", controller::TalkController::serviceHost(), 0}};
  }

  sim::Device device;
};

double parseNanos(const std::string& json, bool withUUID) {
  return nanosPerCall([&] {
    auto value = boost::json::parse(json);
    if (withUUID) {
      benchmark::DoNotOptimize(p::UUID::fromString(value.as_object().at("id").as_string()));
    }
    benchmark::DoNotOptimize(value);
  });
}

// Sets the baseline and the ratio beside the benchmark's own time, and keeps them for the table.
void withBaseline(benchmark::State& state, const char* run, const std::string& name,
                  const std::string& baselineName, double baselineNanos, double goal) {
  state.counters["baseline_ns"] = baselineNanos;
  recordRun(run, name, "us", baselineName, baselineNanos / 1000.0, goal);
}

// The app's handler itself: a "connected" message for the current call.
void PageMessageAppHandler(benchmark::State& state) {
  OpenApp app(false);
  app.device.pushService().deliverVoIPPush(
      boost::json::parse(fmt::format(R"({{"id":"{}","expires":"1893456000000"}})", kCallID))
          .as_object());
  app.device.advance(500ms);
  const std::string json = fmt::format(R"({{"type":"connected","id":"{}"}})", kCallID);
  auto controller = controller::TalkController::shared();
  auto configuration = app.device.makeWebViewConfiguration();
  const p::ScriptMessage message{controller::TalkController::messageChannelName(),
                                 p::JSONValue(json), OpenApp::serviceFrame()};
  for (auto _ : state) {
    controller->didReceiveScriptMessage(configuration->userContentController(), message);
  }
  withBaseline(state, "PageMessageAppHandler", "page message: app handles \"connected\"",
               "JSON + UUID parse", parseNanos(json, true), 1.2);
}
BENCHMARK(PageMessageAppHandler);

// The same message from the page through the simulated web view: traced, queued, handled.
void PageMessageDelivered(benchmark::State& state) {
  OpenApp app(false);
  const std::string json = fmt::format(R"({{"type":"connected","id":"{}"}})", kCallID);
  for (auto _ : state) {
    app.post(json);
  }
  withBaseline(state, "PageMessageDelivered", "page message: through the web view",
               "JSON + UUID parse", parseNanos(json, true), 0);
}
BENCHMARK(PageMessageDelivered);

// "register" on the demo page: the app hands the registration to the page's script.
void PageMessageRegisterOnDemoPage(benchmark::State& state) {
  OpenApp app(true);
  const std::string json = R"({"type":"register"})";
  for (auto _ : state) {
    app.post(json);
  }
  withBaseline(state, "PageMessageRegisterOnDemoPage",
               "page message: \"register\", demo page script", "JSON parse",
               parseNanos(json, false), 0);
}
BENCHMARK(PageMessageRegisterOnDemoPage);

// Pushes a benchmark iteration times.
constexpr int kBatch = 64;

// Each push needs the phone without a call: the clean-up between two pushes is left out of the
// time by reading the clock around the pushes only (two reads a push, about 40 ns), where the
// library's pause and resume cost about a microsecond each. The iteration's time is its batch's.
struct Batches {
  using Clock = std::chrono::steady_clock;

  template <class Work, class Between>
  double run(Work&& work, Between&& between) {
    Clock::duration spent{};
    for (int i = 0; i < kBatch; ++i) {
      const auto start = Clock::now();
      work();
      spent += Clock::now() - start;
      between();
    }
    total += spent;
    pushes += kBatch;
    return std::chrono::duration<double>(spent).count();
  }
  double nanosPerPush() const {
    return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(pushes);
  }

  Clock::duration total{};
  std::uint64_t pushes = 0;
};

// The figure of a push benchmark: its time per push (the benchmark's own time is a batch's).
void perPush(benchmark::State& state, const Batches& batches, const std::string& name,
             double baselineNanos, double goal) {
  state.counters["per_push_ns"] = batches.nanosPerPush();
  state.counters["baseline_ns"] = baselineNanos;
  recordRatio(name, batches.nanosPerPush() / 1000, "us", "JSON + UUID parse", baselineNanos / 1000,
              goal);
}

// The system forgets the call and the app with it, ready for the next push.
void forgetCall(OpenApp& app) {
  app.device.callScreen().reset();
  app.device.advance(1s);
}

// A registry nobody delivers through: the app's callback is called directly.
class QuietRegistry final : public p::PushRegistry {
 public:
  void setDelegate(std::weak_ptr<p::PushRegistryDelegate>) override {}
  void setDesiredPushTypes(const std::set<p::PushType>&) override {}
};

// The app's push callback up to its new-call report (and the ring timer it arms), no call current.
void PushToReport(benchmark::State& state) {
  OpenApp app(false);
  auto controller = controller::TalkController::shared();
  QuietRegistry registry;
  const std::string json = fmt::format(R"({{"id":"{}","expires":"1893456000000"}})", kCallID);
  const p::PushPayload payload{boost::json::parse(json).as_object(), p::PushType::voIP};
  Batches batches;
  for (auto _ : state) {
    state.SetIterationTime(batches.run(
        [&] {
          controller->didReceiveIncomingPushWithPayload(registry, payload, p::PushType::voIP,
                                                        [] {});
        },
        [&] { forgetCall(app); }));
  }
  perPush(state, batches, "push: app callback to its report", parseNanos(json, true), 1.2);
}
BENCHMARK(PushToReport)->UseManualTime();

// The same push from the push service: traced, delivered in a task, reported.
void PushDelivered(benchmark::State& state) {
  OpenApp app(false);
  const std::string json = fmt::format(R"({{"id":"{}","expires":"1893456000000"}})", kCallID);
  const auto payload = boost::json::parse(json).as_object();
  Batches batches;
  for (auto _ : state) {
    state.SetIterationTime(batches.run(
        [&] {
          app.device.pushService().deliverVoIPPush(payload);
          app.device.runUntilIdle();
        },
        [&] { forgetCall(app); }));
  }
  perPush(state, batches, "push: through the push service", parseNanos(json, true), 0);
}
BENCHMARK(PushDelivered)->UseManualTime();

}  // namespace
}  // namespace velto::bench
