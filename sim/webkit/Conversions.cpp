#include "sim/webkit/Conversions.h"

#include <libsoup/soup.h>

#include <cstddef>
#include <string>
#include <string_view>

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

namespace {

// What begins a wrapper's text; no text of the page's gets to the app without it in front.
constexpr std::string_view kThrownMarker = "\x01velto-thrown ";

// The wrapper reads the thrown value with the language alone (typeof, a template literal, `+`):
// the page can replace any global or prototype method before the app's script runs. The text is
// the value's own, as WebKit would have given it (empty when its toString throws). Then the
// numbers and the address's length in UTF-16 units, the address and the text.
constexpr std::string_view kCatch = R"js(
} catch (thrown$velto) {
  throw ((e) => {
    const object = (typeof e === 'object' && e !== null) || typeof e === 'function';
    const read = (name, type) => {
      if (!object) return undefined;
      try {
        const value = e[name];
        return typeof value === type ? value : undefined;
      } catch (_) {
        return undefined;
      }
    };
    const whole = (value) => (value > 0 && value < 1e9 ? value - (value % 1) : 0);
    let text = '';
    try { text = `${e}`; } catch (_) {}
    const url = read('sourceURL', 'string') || '';
    return '\x01velto-thrown ' + whole(read('line', 'number')) + ' ' +
        whole(read('column', 'number')) + ' ' + url.length + ' ' + url + text;
  })(thrown$velto);
})js";

// `count` UTF-16 units of the UTF-8 `text`, taken off its front; none when it is shorter.
std::optional<std::string> takeUnits(std::string_view& text, unsigned long count) {
  std::size_t at = 0;
  while (count > 0) {
    if (at >= text.size()) {
      return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const unsigned long units = bytes == 4 ? 2 : 1;
    if (units > count || at + bytes > text.size()) {
      return std::nullopt;
    }
    count -= units;
    at += bytes;
  }
  std::string taken(text.substr(0, at));
  text.remove_prefix(at);
  return taken;
}

// A number the wrapper wrote, with the space after it, taken off the front of `text`.
std::optional<unsigned long> takeNumber(std::string_view& text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 9) {
    return std::nullopt;
  }
  unsigned long value = 0;
  for (char c : text.substr(0, space)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  text.remove_prefix(space + 1);
  return value;
}

}  // namespace

std::string placedScriptBody(const std::string& body) {
  // The body's last line may be a comment: the catch starts on a line of its own.
  return "try {\n" + body + "\n" + std::string(kCatch);
}

std::optional<ThrownInPage> thrownInPage(const GError* error) {
  if (error == nullptr || error->domain != WEBKIT_JAVASCRIPT_ERROR || error->message == nullptr) {
    return std::nullopt;
  }
  std::string_view text(error->message);
  if (!text.starts_with(kThrownMarker)) {
    return std::nullopt;
  }
  text.remove_prefix(kThrownMarker.size());
  const auto line = takeNumber(text);
  const auto column = line ? takeNumber(text) : std::nullopt;
  const auto length = column ? takeNumber(text) : std::nullopt;
  auto url = length ? takeUnits(text, *length) : std::nullopt;
  if (!url) {
    return std::nullopt;
  }
  return ThrownInPage{std::string(text), std::move(*url), static_cast<int>(*line),
                      static_cast<int>(*column)};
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
