#include "sim/jsc/Network.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "sim/web/Errors.h"
#include "sim/web/Urls.h"

namespace velto::sim::jsc::network {

namespace {

// Host names as the resolver compares them: case and a final dot do not matter.
std::string dnsName(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  return host;
}

bool resolves(const NetworkSettings& settings, const std::string& url) {
  const auto host = dnsName(platform::URL::fromString(url)->host().value_or(""));
  return std::none_of(
      settings.unresolvableHosts.begin(), settings.unresolvableHosts.end(),
      [&](const std::string& unresolvable) { return dnsName(unresolvable) == host; });
}

}  // namespace

std::optional<Duration> timeoutOf(const platform::URLRequest& request) {
  const double kDefaultSeconds = platform::URLRequest{}.timeoutInterval;
  constexpr double kNoLimitSeconds = 1e9;
  double seconds = request.timeoutInterval;
  if (std::isnan(seconds) || seconds <= 0) {
    seconds = kDefaultSeconds;
  }
  if (seconds >= kNoLimitSeconds) {
    return std::nullopt;
  }
  return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

LoadTime loadTime(const NetworkSettings& settings, const std::string& url,
                  std::optional<Duration> timeout) {
  // Only a load that waits for the network can outlast its request's timeout.
  if (urls::overNetwork(url) && timeout && settings.latency > *timeout) {
    return {*timeout, true};
  }
  return {settings.latency, false};
}

std::optional<platform::Error> loadError(const NetworkSettings& settings, const std::string& url,
                                         bool timedOut) {
  const auto scheme = urls::scheme(url);
  // These load without the network.
  if (scheme == "about" || scheme == "data") {
    return std::nullopt;
  }
  // Nothing in the engine shows any other scheme. The loader says so in its own domain: this is
  // no failure of the network, and nothing to retry.
  if (!urls::overNetwork(url)) {
    return platform::Error{std::string(kWebKitLoadErrorDomain), kWebKitErrorCannotShowURL,
                           "The URL can't be shown"};
  }
  if (!settings.online) {
    return urlError(platform::URLError::notConnectedToInternet,
                    "The Internet connection appears to be offline.");
  }
  if (!resolves(settings, url)) {
    return urlError(platform::URLError::cannotFindHost,
                    "A server with the specified hostname could not be found.");
  }
  // No answer came in time.
  if (timedOut) {
    return urlError(platform::URLError::timedOut, "The request timed out.");
  }
  return std::nullopt;
}

}  // namespace velto::sim::jsc::network
