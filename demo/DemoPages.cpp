#include "demo/DemoPages.h"

#include <array>
#include <utility>

namespace velto::sim {

// Generated from the scripts in demo/ at build time.
namespace pages {
std::string_view velto_app_js();
std::string_view accounts_signin_js();
}  // namespace pages

namespace {

// The host names the scripts are written with.
constexpr std::string_view kScriptServiceHost = "app.velto.example";
constexpr std::string_view kScriptSecondHost = "accounts.velto.example";

// Puts the build's hosts in place of the scripts' own, in one pass so that a replacement is never
// replaced again.
std::string withHosts(std::string_view source, std::string_view serviceHost,
                      std::string_view secondHost) {
  const std::array<std::pair<std::string_view, std::string_view>, 2> names{{
      {kScriptServiceHost, serviceHost},
      {kScriptSecondHost, secondHost},
  }};
  std::string out;
  out.reserve(source.size());
  std::size_t at = 0;
  while (at < source.size()) {
    bool replaced = false;
    for (const auto& [from, to] : names) {
      if (source.compare(at, from.size(), from) == 0) {
        out += to;
        at += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += source[at++];
    }
  }
  return out;
}

}  // namespace

std::vector<DemoPage> demoPages(std::string_view serviceHost, std::string_view secondTrustedHost) {
  auto page = [&](std::string_view host, std::string_view path, std::string_view source,
                  std::string name) {
    return DemoPage{"https://" + std::string(host) + std::string(path),
                    withHosts(source, serviceHost, secondTrustedHost), std::move(name)};
  };
  return {
      page(serviceHost, "/app", pages::velto_app_js(), "velto-app.js"),
      page(secondTrustedHost, "/signin", pages::accounts_signin_js(), "accounts-signin.js"),
  };
}

}  // namespace velto::sim
