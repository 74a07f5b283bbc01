// The push endpoint: the provider protocol's judgement, and real HTTP/2 requests (curl) to a phone
// playing a scenario on the wall clock, each refused with the real service's status and reason.
#include "sim/push/PushEndpoint.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "sim/push/PushService.h"
#include "sim/push/provider/ProviderProtocol.h"
#include "support/ProviderRequests.h"
#include "support/Scenarios.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
namespace pv = provider;

const std::string kTopic = std::string(VELTO_BUNDLE_ID) + ".voip";
// Tokens that look like real ones, so that a piece of one in the timeline shows.
const std::string kCurrentHex = "5e2f9a1c07d4b8e36a91f0c2d7e4b5a8193c6f0e2d4a7b9c1e3f5a7b9d0c2e4f";
const std::string kOldHex = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kUnknownHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

pv::ProviderRequest validRequest() {
  pv::ProviderRequest request;
  request.method = "POST";
  request.path = "/3/device/" + kCurrentHex;
  request.headers = {{"authorization", testing::bearerToken()},
                     {"apns-topic", kTopic},
                     {"apns-push-type", "voip"}};
  request.body = R"({"id":"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"})";
  return request;
}

pv::Verdict judged(const pv::ProviderRequest& request, pv::Environment tokens,
                   std::optional<std::string> bundle = VELTO_BUNDLE_ID) {
  pv::ProviderRules rules;
  rules.bundleIdentifier = std::move(bundle);
  const auto standing = [tokens](const std::vector<std::uint8_t>& token) {
    pv::TokenStanding s;
    if (token == bytesOf(kCurrentHex)) {
      s.kind = pv::TokenStanding::Kind::current;
      s.environment = tokens;
    }
    return s;
  };
  return pv::judge(request, rules, std::chrono::system_clock::now(), standing,
                   [] { return std::string("made-id"); });
}

TEST(ProviderProtocol, AnAcceptedPushCarriesWhatTheRequestSaid) {
  auto request = validRequest();
  auto verdict = judged(request, pv::Environment::production);
  ASSERT_TRUE(std::holds_alternative<pv::ProviderPush>(verdict));
  auto push = std::get<pv::ProviderPush>(verdict);
  EXPECT_EQ(push.id, "made-id") << "a request without apns-id gets one";
  EXPECT_EQ(push.priority, 10);
  EXPECT_FALSE(push.expiration);
  EXPECT_EQ(push.payload.at("id").as_string(), "5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f");
  const auto answer = pv::answerFor(verdict);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers, (std::vector<pv::Header>{{"apns-id", "made-id"}}));
  EXPECT_EQ(answer.body, "");

  // Without a push type the .voip topic says it; the id is kept in lower case.
  request.headers = {{"authorization", testing::bearerToken()},
                     {"apns-topic", kTopic},
                     {"apns-id", "5D2C8F0E-3B7A-4C1D-9E6F-2A4B8C0D1E3F"},
                     {"apns-priority", "5"},
                     {"apns-expiration", "0"},
                     {"apns-collapse-id", "call"}};
  verdict = judged(request, pv::Environment::production);
  ASSERT_TRUE(std::holds_alternative<pv::ProviderPush>(verdict));
  push = std::get<pv::ProviderPush>(verdict);
  EXPECT_EQ(push.pushType, "voip");
  EXPECT_EQ(push.id, "5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f");
  EXPECT_EQ(push.priority, 5);
  EXPECT_EQ(push.expiration, 0);
  EXPECT_EQ(push.collapseId, "call");
}

TEST(ProviderProtocol, TheTokensEnvironmentAndTheAppsBundleDecideTheDestination) {
  auto verdict = judged(validRequest(), pv::Environment::sandbox);
  ASSERT_TRUE(std::holds_alternative<pv::Refusal>(verdict));
  EXPECT_EQ(std::get<pv::Refusal>(verdict).reason, "BadDeviceToken");
  EXPECT_NE(std::get<pv::Refusal>(verdict).why.find("sandbox"), std::string::npos);

  verdict = judged(validRequest(), pv::Environment::production, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<pv::Refusal>(verdict));
  EXPECT_EQ(std::get<pv::Refusal>(verdict).reason, "DeviceTokenNotForTopic");
}

// A push's expiration, read in whole seconds whatever its size: far-off ones (9999999999, or one
// written in milliseconds) are kept at most a century rather than overflowing the clock.
TEST(PushEndpointExpiry, TheExpirationSaysHowLongTheServiceKeepsAPush) {
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s + 400ms);
  struct Case {
    std::optional<std::int64_t> expiration;
    bool keep;
    std::optional<Duration> left;
  };
  const std::vector<Case> cases{
      {std::nullopt, true, std::nullopt},
      {0, false, std::nullopt},
      {1'799'999'999, false, std::nullopt},
      {1'800'000'000, false, std::nullopt},
      {1'800'000'030, true, 30s},
      {9'999'999'999, true, std::chrono::duration_cast<Duration>(kLongestKeep)},
      {1'800'000'030'000, true, std::chrono::duration_cast<Duration>(kLongestKeep)},
      {std::numeric_limits<std::int64_t>::max(), true,
       std::chrono::duration_cast<Duration>(kLongestKeep)},
  };
  for (const auto& c : cases) {
    const auto keeping = keepingFor(c.expiration, now);
    EXPECT_EQ(keeping.keep, c.keep) << c.expiration.value_or(-1);
    EXPECT_EQ(keeping.left, c.left) << c.expiration.value_or(-1);
  }
}

TEST(ProviderProtocol, AnUnregisteredTokensAnswerSaysSinceWhenInMilliseconds) {
  pv::Refusal gone{410, "Unregistered", "",
                   std::chrono::system_clock::time_point(1'700'000'000'123ms)};
  const auto answer = pv::answerFor(gone);
  EXPECT_EQ(answer.status, 410);
  EXPECT_EQ(boost::json::parse(answer.body),
            boost::json::parse(R"({"reason":"Unregistered","timestamp":1700000000123})"));
}

// ---------------------------------------------------------------------------------------------
// Over the wire.

struct WireCase {
  std::string name;
  std::string method = "POST";
  std::string token = kCurrentHex;  // the path's token; "-" for another path
  std::string path;                 // with token "-"
  std::vector<std::string> headers;
  std::string body = R"({"id":"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"})";
  int status = 200;
  std::string reason;  // of a refusal
};

std::vector<std::string> goodHeaders(const std::vector<std::string>& replaced = {},
                                     const std::vector<std::string>& added = {}) {
  std::vector<std::string> headers{"authorization: " + testing::bearerToken(),
                                   "apns-topic: " + kTopic, "apns-push-type: voip",
                                   "apns-priority: 10", "apns-expiration: 0"};
  for (const auto& header : replaced) {
    const auto name = header.substr(0, header.find(':'));
    std::erase_if(headers, [&](const std::string& h) { return h.starts_with(name + ":"); });
    if (header.find(':') != header.size() - 1) {
      headers.push_back(header);
    }
  }
  headers.insert(headers.end(), added.begin(), added.end());
  return headers;
}

std::vector<WireCase> wireCases() {
  WireCase ok{"accepted"};
  ok.headers = goodHeaders({}, {"apns-id: 1B2E6A6C-6B6D-4D2F-9C51-6A1E0F6E4E11"});
  std::vector<WireCase> cases{ok, ok};
  cases[1].name = "accepted again";
  auto refused = [](std::string name, int status, std::string reason,
                    std::vector<std::string> replaced = {}, std::vector<std::string> added = {}) {
    WireCase c{std::move(name)};
    c.headers = goodHeaders(replaced, added);
    c.status = status;
    c.reason = std::move(reason);
    return c;
  };
  cases.push_back(refused("a third within the window", 429, "TooManyRequests"));
  auto get = refused("GET", 405, "MethodNotAllowed");
  get.method = "GET";
  get.body.clear();
  cases.push_back(get);
  auto badPath = refused("another path", 404, "BadPath");
  badPath.token = "-";
  badPath.path = "/3/devices/" + kCurrentHex;
  cases.push_back(badPath);
  auto noVersion = refused("no version", 404, "BadPath");
  noVersion.token = "-";
  noVersion.path = "/" + kUnknownHex;
  cases.push_back(noVersion);
  auto noToken = refused("no token", 400, "MissingDeviceToken");
  noToken.token = "";
  cases.push_back(noToken);
  auto notHex = refused("not hex", 400, "BadDeviceToken");
  notHex.token = "xyz";
  cases.push_back(notHex);
  auto unknown = refused("never issued", 400, "BadDeviceToken");
  unknown.token = kUnknownHex;
  cases.push_back(unknown);
  auto old = refused("replaced token", 410, "Unregistered");
  old.token = kOldHex;
  cases.push_back(old);
  cases.push_back(refused("another app's topic", 400, "DeviceTokenNotForTopic",
                          {"apns-topic: other.app.voip"}));
  cases.push_back(refused("no topic", 400, "MissingTopic", {"apns-topic:"}));
  cases.push_back(refused("bad topic", 400, "BadTopic", {"apns-topic: not a topic"}));
  cases.push_back(
      refused("alert push", 400, "TopicDisallowed",
              {"apns-push-type: alert", std::string("apns-topic: ") + VELTO_BUNDLE_ID}));
  cases.push_back(refused("unknown type", 400, "InvalidPushType", {"apns-push-type: fax"}));
  cases.push_back(refused("bad expiration", 400, "BadExpirationDate", {"apns-expiration: soon"}));
  cases.push_back(refused("bad priority", 400, "BadPriority", {"apns-priority: 7"}));
  cases.push_back(refused("bad id", 400, "BadMessageId", {}, {"apns-id: not-a-uuid"}));
  cases.push_back(refused("long collapse id", 400, "BadCollapseId", {},
                          {"apns-collapse-id: " + std::string(65, 'x')}));
  auto empty = refused("no payload", 400, "PayloadEmpty");
  empty.body.clear();
  cases.push_back(empty);
  auto large = refused("large payload", 413, "PayloadTooLarge");
  large.body = R"({"id":")" + std::string(6000, 'x') + R"("})";
  cases.push_back(large);
  auto huge = refused("payload past the stream's window", 413, "PayloadTooLarge");
  huge.body = R"({"id":")" + std::string(100'000, 'x') + R"("})";
  cases.push_back(huge);
  cases.push_back(refused("topic twice", 400, "DuplicateHeaders", {}, {"apns-topic: " + kTopic}));
  cases.push_back(refused("no provider token", 403, "MissingProviderToken", {"authorization:"}));
  cases.push_back(refused("garbled provider token", 403, "InvalidProviderToken",
                          {"authorization: bearer not-a-token"}));
  cases.push_back(refused("old provider token", 403, "ExpiredProviderToken",
                          {"authorization: " + testing::bearerToken(2h)}));
  return cases;
}

struct WireResult {
  int status = 0;
  std::string body;
  std::string headers;
};

bool hasCurl() {
  return std::system("curl --version >/dev/null 2>&1") == 0;
}

// One request with curl over HTTP/2, trusting the endpoint's certificate.
WireResult send(const WireCase& c, std::uint16_t port, const std::filesystem::path& folder,
                const std::string& certificate) {
  const auto bodyFile = folder / "body";
  const auto out = folder / "answer";
  const auto heads = folder / "headers";
  std::ofstream(bodyFile, std::ios::binary | std::ios::trunc) << c.body;
  std::string command = "curl --http2 -sS --max-time 20 --cacert '" + certificate + "' -o '" +
                        out.string() + "' -D '" + heads.string() + "' -w '%{http_code}' -X " +
                        c.method;
  for (const auto& header : c.headers) {
    command += " -H '" + header + "'";
  }
  if (!c.body.empty()) {
    command += " --data-binary @'" + bodyFile.string() + "'";
  }
  const auto path = c.token == "-" ? c.path : "/3/device/" + c.token;
  command += " 'https://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
  WireResult result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char code[64] = {};
    const auto read = std::fread(code, 1, sizeof code - 1, pipe);
    ::pclose(pipe);
    result.status = std::atoi(std::string(code, read).c_str());
  }
  std::ifstream answer(out, std::ios::binary);
  result.body.assign(std::istreambuf_iterator<char>(answer), {});
  std::ifstream headers(heads, std::ios::binary);
  result.headers.assign(std::istreambuf_iterator<char>(headers), {});
  return result;
}

TEST(PushEndpointWire, EachRequestGetsTheRealServicesStatusAndReasonAndTheTimelineSaysWhy) {
  if (!hasCurl()) {
    GTEST_SKIP() << "curl is not installed (scripts/install-deps installs it)";
  }
  testing::TempFolder folder;
  PushEndpointSettings settings;
  settings.certificateFile = (folder.path() / "endpoint.pem").string();
  settings.pushEnvironmentKey = testing::appProfile().pushEnvironmentKey;
  settings.rateLimit = 2;
  std::string error;
  auto endpoint = PushEndpoint::start(settings, &error);
  ASSERT_TRUE(endpoint) << error;

  const auto cases = wireCases();
  std::atomic<bool> ready{false};
  auto options = testing::appOptions();
  options.realtime = true;
  options.pushEndpoint = endpoint.get();
  options.timeout = 60s;
  options.settle = 0s;
  options.prepare = [&](Device& device) {
    // An earlier token the service replaced, then the current one.
    device.pushService().issueToken(bytesOf(kOldHex));
    device.pushService().issueToken(bytesOf(kCurrentHex));
    ready = true;
  };
  std::vector<WireResult> results;
  std::thread client([&] {
    for (int i = 0; i < 2000 && !ready; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    for (const auto& c : cases) {
      results.push_back(send(c, endpoint->port(), folder.path(), settings.certificateFile));
    }
  });
  std::string script;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script += "wait for push\n";
  }
  const auto result = scenario::runScenario(script, "wire.scenario", options);
  client.join();

  ASSERT_EQ(results.size(), cases.size());
  // Each refusal's line comes after the one before's.
  std::size_t readTo = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& got = results[i];
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_NE(got.headers.find("apns-id: "), std::string::npos)
        << c.name << ": every answer carries an apns-id\n"
        << got.headers;
    if (c.status == 200) {
      EXPECT_NE(got.headers.find("apns-id: 1b2e6a6c-6b6d-4d2f-9c51-6a1e0f6e4e11"),
                std::string::npos)
          << c.name << ": " << got.headers;
      continue;
    }
    boost::system::error_code ec;
    const auto body = boost::json::parse(got.body, ec);
    ASSERT_FALSE(ec) << c.name << ": " << got.body;
    EXPECT_EQ(body.at("reason"), boost::json::value(c.reason)) << c.name;
    EXPECT_EQ(body.as_object().contains("timestamp"), c.status == 410) << c.name;
    const auto line = result.timeline.find(
        fmt::format("push request refused  status={}  reason={}", c.status, c.reason), readTo);
    EXPECT_NE(line, std::string::npos) << c.name;
    readTo = line == std::string::npos ? readTo : line + 1;
  }
  const auto& timeline = result.timeline;
  EXPECT_NE(timeline.find("push endpoint listening  address=127.0.0.1:" +
                          std::to_string(endpoint->port()) + "  environment=production"),
            std::string::npos)
      << timeline;
  EXPECT_NE(timeline.find("VoIP push arrives  id=1b2e6a6c-6b6d-4d2f-9c51-6a1e0f6e4e11  topic=" +
                          kTopic + "  priority=10  expiration=0"),
            std::string::npos)
      << timeline;
  EXPECT_NE(timeline.find("reportNewIncomingCall"), std::string::npos) << "the phone never rang";
  // Not even a piece of a token longer than its short form.
  for (const auto& hex : {kCurrentHex, kOldHex, kUnknownHex}) {
    for (std::size_t at = 0; at + 9 <= hex.size(); ++at) {
      EXPECT_EQ(timeline.find(hex.substr(at, 9)), std::string::npos)
          << "a piece of a token in the timeline: " << hex.substr(at, 9);
    }
  }
  EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST(PushEndpointWire, BetweenTwoPhonesTheEndpointIsUnavailable) {
  if (!hasCurl()) {
    GTEST_SKIP() << "curl is not installed (scripts/install-deps installs it)";
  }
  testing::TempFolder folder;
  PushEndpointSettings settings;
  settings.certificateFile = (folder.path() / "endpoint.pem").string();
  std::string error;
  auto endpoint = PushEndpoint::start(settings, &error);
  ASSERT_TRUE(endpoint) << error;
  WireCase c{"no phone"};
  c.headers = goodHeaders();
  const auto got = send(c, endpoint->port(), folder.path(), settings.certificateFile);
  EXPECT_EQ(got.status, 503);
  EXPECT_NE(got.body.find("ServiceUnavailable"), std::string::npos) << got.body;
}

}  // namespace
}  // namespace velto::sim
