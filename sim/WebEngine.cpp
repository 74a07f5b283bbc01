/*
 * Stands in for the web engine by handing out null for both the configuration and the view, so
 * callers get no object to use, and app termination changes nothing.
 */
#include "sim/WebEngine.h"

#include "sim/Device.h"

namespace velto::sim {

class WebEngine::View {};

// Placeholder until the web engine is built.
WebEngine::WebEngine(Device& device) : device_(device) {}
WebEngine::~WebEngine() = default;
std::shared_ptr<platform::WebViewConfiguration> WebEngine::makeConfiguration() { return nullptr; }
std::shared_ptr<platform::WebView> WebEngine::makeWebView(
    platform::Rect, std::shared_ptr<platform::WebViewConfiguration>) {
  return nullptr;
}
void WebEngine::appTerminated() {}

}  // namespace velto::sim
