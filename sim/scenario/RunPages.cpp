#include "sim/scenario/RunPages.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

namespace {

// The main-frame addresses a failure line lists; the app's first ones tell the most.
constexpr std::size_t kLoadsShown = 3;

// Why the app never shows `url` in its web view, from its profile (https, its hosts, the default
// port); absent when it may.
std::optional<std::string> neverShown(const std::string& url, const platform::AppProfile& app) {
  std::vector<std::string> hosts;
  std::string named;
  for (const auto& host : {app.serviceHost, app.secondTrustedHost}) {
    if (!host.empty()) {
      named += (hosts.empty() ? "" : " and ") + host;
      hosts.push_back(host);
    }
  }
  // Normalised: a port left in the URL is not the default one.
  const auto parsed = platform::URL::fromString(url);
  const bool shown = parsed && parsed->scheme() == "https" && parsed->host() &&
                     std::find(hosts.begin(), hosts.end(), *parsed->host()) != hosts.end() &&
                     !parsed->port();
  if (shown || hosts.empty()) {
    return std::nullopt;
  }
  return fmt::format("the app shows only https pages on {}, on the default port", named);
}

std::string listed(const std::vector<std::string>& loads) {
  std::string out;
  for (std::size_t i = 0; i < loads.size() && i < kLoadsShown; ++i) {
    out += (i == 0 ? "" : " ") + loads[i];
  }
  return loads.size() > kLoadsShown ? out + " …" : out;
}

}  // namespace

void servePages(Device& device, const std::vector<PageSource>& pages) {
  for (const auto& page : pages) {
    device.webEngine().serveRequiredPage(page);
  }
}

void reportPagesNeverLoaded(Device& device, const platform::AppProfile& app) {
  const auto& engine = device.webEngine();
  const auto loads = engine.mainFrameLoads();
  for (const auto& page : engine.pagesNeverLoaded()) {
    TraceFields fields{{"url", page.url}, page.what};
    if (auto why = neverShown(page.url, app)) {
      fields.push_back({"why", *why});
    }
    if (!loads.empty()) {
      fields.push_back({"loaded", listed(loads)});
    }
    device.log(area::web, Direction::failure, event::web::pageNeverLoaded, std::move(fields));
  }
  device.webEngine().reportSitesNeverRequested();
}

}  // namespace velto::sim::scenario
