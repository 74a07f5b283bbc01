#include "sim/webkit/Conversions.h"

#include <libsoup/soup.h>

#include <string>

#include "sim/web/Errors.h"
#include "sim/webkit/Content.h"

namespace velto::sim::webkit {

platform::Error loadError(const GError* error, std::optional<platform::Error> refusal,
                          bool timedOut) {
  using platform::URLError;
  if (timedOut) {
    return urlError(URLError::timedOut, "The request timed out.");
  }
  if (refusal) {
    return *refusal;
  }
  const std::string text = error != nullptr ? error->message : "unknown";
  if (error == nullptr) {
    return urlError(URLError::networkConnectionLost, text);
  }
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return urlError(URLError::cancelled, "cancelled");
  }
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return {std::string(kWebKitLoadErrorDomain), kWebKitErrorFrameLoadInterrupted, text};
  }
  if (error->domain == G_TLS_ERROR) {
    return urlError(URLError::secureConnectionFailed, text);
  }
  if (error->domain == G_RESOLVER_ERROR) {
    return urlError(URLError::cannotFindHost, text);
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) {
    return urlError(URLError::timedOut, text);
  }
  if (error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_PROXY_FAILED)) {
    return urlError(URLError::cannotConnectToHost, text);
  }
  return urlError(URLError::networkConnectionLost, text);
}

platform::ScriptResult scriptResult(JSCValue* value, const GError* error) {
  if (error != nullptr) {
    if (error->domain == WEBKIT_JAVASCRIPT_ERROR) {
      return {webKitError(WebKitError::javaScriptExceptionOccurred, error->message), std::nullopt};
    }
    return {webKitError(WebKitError::unknown, error->message), std::nullopt};
  }
  if (value != nullptr && jsc_value_is_function(value)) {
    return {webKitError(WebKitError::javaScriptResultTypeIsUnsupported,
                        "JavaScript execution returned a result of an unsupported type"),
            std::nullopt};
  }
  return {std::nullopt, toJSON(value)};
}

void applyCachePolicy(WebKitURIRequest* request, platform::URLRequestCachePolicy policy) {
  auto* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) {
    return;
  }
  switch (policy) {
    case platform::URLRequestCachePolicy::useProtocolCachePolicy:
      break;
    case platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData:
      soup_message_headers_replace(headers, "Cache-Control", "no-cache");
      soup_message_headers_replace(headers, "Pragma", "no-cache");
      break;
    case platform::URLRequestCachePolicy::returnCacheDataElseLoad:
      soup_message_headers_replace(headers, "Cache-Control", "max-stale");
      break;
    case platform::URLRequestCachePolicy::returnCacheDataDontLoad:
      soup_message_headers_replace(headers, "Cache-Control", "only-if-cached");
      break;
  }
}

}  // namespace velto::sim::webkit
