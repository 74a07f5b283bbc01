// The demo web application the simulated phone serves by default: the service's web app at the
// home address and its sign-in page on the second trusted host. Their scripts are in demo/,
// embedded in the binary at build time. This is data only: the scenario runner serves it
// (sim/scenario/Demo.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::sim {

struct DemoPage {
  std::string url;     // where it is served
  std::string source;  // its script
  std::string name;    // the script's file name, for exception reports
};

// The pages for an app whose hosts are these. The scripts are written for the default host
// names; other hosts take their place in the source.
std::vector<DemoPage> demoPages(std::string_view serviceHost, std::string_view secondTrustedHost);

}  // namespace velto::sim
