// What WebKitGTK gives, in the platform's terms: load failures as URL errors (WebKit's and
// libsoup's domains and codes are not the phone's), script results and errors as the platform
// types them, and a request's cache policy as the headers that ask for it.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/foundation.h"
#include "platform/web.h"

namespace velto::sim::webkit {

// The platform error for a failed load. The proxy's own reason (offline, unknown host, an
// injected failure) wins when given; a load the engine stopped at its timeout is timed out.
platform::Error loadError(const GError* error, std::optional<platform::Error> refusal,
                          bool timedOut);

platform::ScriptResult scriptResult(JSCValue* value, const GError* error);

// The app's asynchronous script in the page's world, its body wrapped so that what it throws comes
// back with the place it was thrown at: WebKit hands back a script's error with its text only.
// Nothing else changes for the page or for the result.
std::string placedScriptBody(const std::string& body);

// What a wrapped body threw, as its wrapper wrote it: the value's text and, when it is an error
// that knows, where it was made. None when the error is not the wrapper's (the body did not
// parse, the view went).
struct ThrownInPage {
  std::string text;
  std::string url;
  int line = 0;
  int column = 0;
};
std::optional<ThrownInPage> thrownInPage(const GError* error);

void applyCachePolicy(WebKitURIRequest* request, platform::URLRequestCachePolicy policy);

}  // namespace velto::sim::webkit
