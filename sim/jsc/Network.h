// The simulated network: what its conditions (the front's `NetworkSettings`: online, latency,
// hosts that no longer resolve) make of a load, as pure functions of the settings and a URL: how
// long it takes and the error it meets. A failure injected for the next load is the loader's to
// spend, not the network's.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation.h"
#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/web/Settings.h"

namespace velto::sim::jsc {

namespace network {

// A request's timeout: one that is not positive is taken as the default, one too long to matter
// sets no limit (absent).
std::optional<Duration> timeoutOf(const platform::URLRequest& request);

struct LoadTime {
  Duration wait{};
  // It ends at its request's timeout, before the network answers.
  bool timesOut = false;
};

// How long a load of `url` takes to end, and whether it ends by timing out.
LoadTime loadTime(const NetworkSettings& settings, const std::string& url,
                  std::optional<Duration> timeout);

// The error a load of `url` meets before it commits, if any. Absent for a load that needs no
// network and for one the network answers.
std::optional<platform::Error> loadError(const NetworkSettings& settings, const std::string& url,
                                         bool timedOut);

}  // namespace network

}  // namespace velto::sim::jsc
