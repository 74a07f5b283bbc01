// The demo web application the simulated phone serves by default: the service's web app at the
// home address and its sign-in page on the second trusted host. Their scripts are in demo/,
// embedded in the binary at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::sim {

class WebEngine;

struct DemoPage {
  std::string url;     // where it is served
  std::string source;  // its script
  std::string name;    // the script's file name, for exception reports
};

// The pages for a build whose hosts are these. The scripts are written for the default host
// names; other hosts take their place in the source.
std::vector<DemoPage> demoPages(std::string_view serviceHost, std::string_view secondTrustedHost);
// The pages for this build's hosts.
std::vector<DemoPage> demoPages();

// Serves every demo page at its address.
void serveDemoPages(WebEngine& engine);

}  // namespace velto::sim
