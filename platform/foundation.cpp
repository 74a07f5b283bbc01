/*
 * Turns text into UUIDs, URLs and JSON values, and reads UUIDs, URLs and dates back out. Each
 * parser gives an absent result for text its library rejects, so callers test the result instead
 * of catching a parse error. The readers work on the stored value and change nothing.
 */
#include "platform/foundation.h"

#include <uuid/uuid.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

namespace velto::platform {

std::optional<UUID> UUID::fromString(std::string_view text) {
  uuid_t raw;
  if (uuid_parse_range(text.data(), text.data() + text.size(), raw) != 0) {
    return std::nullopt;
  }
  Bytes bytes;
  std::copy(std::begin(raw), std::end(raw), bytes.begin());
  return UUID(bytes);
}

std::string UUID::lowercaseString() const {
  // 36 characters of text plus the terminating zero.
  char out[37];
  uuid_unparse_lower(bytes_.data(), out);
  return out;
}

std::string UUID::uuidString() const {
  char out[37];
  uuid_unparse_upper(bytes_.data(), out);
  return out;
}

std::optional<URL> URL::fromString(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return std::nullopt;
  }
  // The parse result only views `text`; building a `url` copies the characters, so the value
  // outlives the caller's buffer.
  return URL(boost::urls::url(*parsed));
}

std::optional<std::string> URL::scheme() const {
  if (!url_.has_scheme()) {
    return std::nullopt;
  }
  return std::string(url_.scheme());
}

std::optional<std::string> URL::host() const {
  if (!url_.has_authority() || url_.encoded_host().empty()) {
    return std::nullopt;
  }
  return url_.host();
}

std::optional<int> URL::port() const {
  if (!url_.has_port() || url_.port().empty()) {
    return std::nullopt;
  }
  return static_cast<int>(url_.port_number());
}

std::string URL::path() const {
  // Percent escapes come out decoded: "/a%20b" reads "/a b", while `absoluteString` keeps the
  // escape.
  return url_.path();
}

std::string URL::absoluteString() const {
  return std::string(url_.buffer());
}

double timeIntervalSince1970(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::optional<JSONValue> JSONObjectWithData(std::string_view bytes) {
  boost::json::parse_options options;
  // Every nesting level takes at least one byte, so this never refuses valid text.
  options.max_depth = bytes.size() + 1;
  boost::json::error_code ec;
  auto value = boost::json::parse(bytes, ec, {}, options);
  if (ec) {
    return std::nullopt;
  }
  return value;
}

}  // namespace velto::platform
