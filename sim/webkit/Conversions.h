// What WebKitGTK gives, in the platform's terms: load failures as URL errors (WebKit's and
// libsoup's domains and codes are not the phone's), script results and errors as the platform
// types them, and a request's cache policy as the headers that ask for it.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

#include "platform/foundation.h"
#include "platform/web.h"

namespace velto::sim::webkit {

// The platform error for a failed load. The proxy's own reason (offline, unknown host, an
// injected failure) wins when given; a load the engine stopped at its timeout is timed out.
platform::Error loadError(const GError* error, std::optional<platform::Error> refusal,
                          bool timedOut);

platform::ScriptResult scriptResult(JSCValue* value, const GError* error);

void applyCachePolicy(WebKitURIRequest* request, platform::URLRequestCachePolicy policy);

}  // namespace velto::sim::webkit
