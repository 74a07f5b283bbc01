#include "controller/TalkController.h"

namespace velto::controller {
void TalkController::loadView() { ViewController::loadView(); }
void TalkController::viewDidDisappear(bool animated) { ViewController::viewDidDisappear(animated); }
void TalkController::decidePolicyForNavigationAction(p::WebView&, const p::NavigationAction&, std::function<void(p::NavigationActionPolicy)> h) { h(p::NavigationActionPolicy::cancel); }
void TalkController::didStartProvisionalNavigation(p::WebView&, p::Navigation) {}
void TalkController::didFailProvisionalNavigation(p::WebView&, p::Navigation, const p::Error&) {}
void TalkController::webViewWebContentProcessDidTerminate(p::WebView&) {}
void TalkController::didReceiveScriptMessage(p::UserContentController&, const p::ScriptMessage&) {}
}  // namespace velto::controller
