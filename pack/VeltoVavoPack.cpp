/*
 * Ties the app's bundle identifier to its demo pages, demo scenario and contract checker, and
 * registers that pack during static initialization. The registration goes through the accessor,
 * whose local static is built on first use, so the order in which translation units initialize
 * does not matter.
 */
#include "pack/VeltoVavoPack.h"

#include <memory>
#include <utility>

#include "demo/DemoPages.h"
#include "demo/DemoScenario.h"
#include "pack/contract/Checker.h"

namespace velto::pack {

const sim::AppPack& veltoVavoPack() {
  static const sim::AppPack pack{
      .bundleIdentifier = VELTO_BUNDLE_ID,
      .pages =
          [](const platform::AppProfile& app) {
            // Built afresh on each call, because the page addresses depend on the profile's two
            // hosts.
            std::vector<sim::PackPage> pages;
            for (auto& page : sim::demoPages(app.serviceHost, app.secondTrustedHost)) {
              pages.push_back({std::move(page.url), std::move(page.source), std::move(page.name)});
            }
            return pages;
          },
      .demoScenario = sim::scenario::demoScenario(),
      .makeChecker =
          [](sim::Kernel& kernel, const platform::AppProfile& app) {
            // The profile's host is a starting value: the checker replaces it once the timeline
            // shows the app's first load request.
            return std::make_unique<sim::contract::Checker>(kernel, app.serviceHost);
          },
  };
  return pack;
}

namespace {

// In this file, so that whatever names the pack also brings its registration.
const sim::PackRegistration registration(veltoVavoPack());

}  // namespace

}  // namespace velto::pack
