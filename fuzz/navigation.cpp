// Navigation requests of any URL, type and target through the app's policy, called as the web
// view calls it: the decision handler is called exactly once; allow only for https, an exact
// trusted host and the default port (and always for those); openURL only for a link the user
// tapped to an https host that is not trusted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "controller/TalkController.h"
#include "fuzz/FuzzApp.h"
#include "sim/Device.h"
#include "sim/ui/Interface.h"
#include "sim/web/WebEngine.h"

namespace {

namespace p = velto::platform;
using velto::controller::TalkController;

// One phone with the app open, kept for every input: the policy keeps no state of its own.
struct Phone {
  Phone() {
    velto::sim::DeviceOptions options;
    options.bundleIdentifier = TalkController::ownBundleIdentifier();
    options.makeAppDelegate = [] { return std::make_shared<velto::app::AppDelegate>(); };
    device = std::make_unique<velto::sim::Device>(std::move(options));
    device->openApp();
    device->runUntilIdle();
    web = device->webEngine().currentWebView();
    if (!web) {
      velto::fuzz::broken("the app made no web view");
    }
  }
  std::unique_ptr<velto::sim::Device> device;
  std::shared_ptr<p::WebView> web;
};

constexpr p::NavigationType kTypes[] = {
    p::NavigationType::linkActivated,   p::NavigationType::formSubmitted,
    p::NavigationType::backForward,     p::NavigationType::reload,
    p::NavigationType::formResubmitted, p::NavigationType::other,
};

bool trustedHost(const std::optional<std::string>& host) {
  return host == TalkController::serviceHost() || host == TalkController::secondTrustedHost();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Phone phone;
  if (size < 2) {
    return -1;
  }
  p::NavigationAction action;
  action.navigationType = kTypes[data[0] % std::size(kTypes)];
  const int target = data[1] % 3;  // main frame, subframe, new window
  if (target < 2) {
    action.targetFrame = p::FrameInfo{target == 0, {"https", TalkController::serviceHost(), 0}};
  }
  action.sourceFrame = p::FrameInfo{true, {"https", TalkController::serviceHost(), 0}};
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto url = p::URL::fromString(text);
  action.request.url = url;

  const auto opened = phone.device->interface().openedURLs().size();
  int calls = 0;
  auto policy = p::NavigationActionPolicy::cancel;
  TalkController::shared()->decidePolicyForNavigationAction(*phone.web, action,
                                                            [&](p::NavigationActionPolicy decided) {
                                                              ++calls;
                                                              policy = decided;
                                                            });
  phone.device->runUntilIdle();
  const bool openedURL = phone.device->interface().openedURLs().size() != opened;

  if (calls != 1) {
    velto::fuzz::broken(
        fmt::format("the decision handler was called {} times for '{}'", calls, text));
  }
  const bool https = url && url->scheme() == "https";
  const bool defaultPort = url && (!url->port() || *url->port() == 443);
  const bool trusted = https && trustedHost(url->host()) && defaultPort;
  if ((policy == p::NavigationActionPolicy::allow) != trusted) {
    velto::fuzz::broken(fmt::format("'{}' was {}", text,
                                    trusted ? "cancelled though trusted" : "allowed untrusted"));
  }
  const bool tapped = action.navigationType == p::NavigationType::linkActivated;
  if (openedURL && !(tapped && https && !trustedHost(url->host()))) {
    velto::fuzz::broken(fmt::format("'{}' was opened outside the app", text));
  }
  return 0;
}
