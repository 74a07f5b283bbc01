// The errors the simulated web engine gives, in the platform's domains and with its codes: URL
// loading errors, the loader's own, and the web engine's own for scripts and views.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation.h"
#include "platform/web.h"

namespace velto::sim {

inline constexpr std::string_view kWebKitErrorDomain = platform::WKErrorDomain;
// The older domain the engine's loader reports its own load failures in.
inline constexpr std::string_view kWebKitLoadErrorDomain = "WebKitErrorDomain";

// The web engine's own codes (domain `kWebKitErrorDomain`).
using WebKitError = platform::WKError;

// The loader's code for a URL no part of the engine can show (domain `kWebKitLoadErrorDomain`).
inline constexpr long kWebKitErrorCannotShowURL = 101;

inline platform::Error urlError(platform::URLError code, std::string description) {
  return {std::string(platform::URLErrorDomain), static_cast<long>(code), std::move(description)};
}

inline platform::Error webKitError(WebKitError code, std::string description) {
  return {std::string(kWebKitErrorDomain), static_cast<long>(code), std::move(description)};
}

}  // namespace velto::sim
