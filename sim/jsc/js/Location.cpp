/*
 * Reads the parts of an address and resolves a new one against it, using Boost.URL's strict parser
 * for both. The two functions share no state, and neither throws for an address that does not
 * parse: one gives an empty part, the other no target.
 */
#include "sim/jsc/js/Location.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace velto::sim {

std::string locationPart(const std::string& href, std::string_view part) {
  auto parsed = boost::urls::parse_uri(href);
  // The whole address comes back as it is even when it does not parse; the other parts are then
  // empty.
  if (part == "href" || !parsed) {
    return part == "href" ? href : "";
  }
  const auto& url = *parsed;
  const std::string port = url.has_port() ? std::string(url.port()) : "";
  // User info is left out, and a written port is kept even if it is the scheme's default: "https"
  // with port 443 gives "host:443".
  const std::string authority = std::string(url.encoded_host()) + (port.empty() ? "" : ":" + port);
  if (part == "origin") {
    return std::string(url.scheme()) + "://" + authority;
  }
  if (part == "protocol") {
    return std::string(url.scheme()) + ":";
  }
  if (part == "host") {
    return authority;
  }
  if (part == "hostname") {
    return std::string(url.encoded_host());
  }
  if (part == "port") {
    return port;
  }
  if (part == "pathname") {
    return url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  }
  // A bare "?" reads the same as no query.
  if (part == "search") {
    return url.has_query() && !url.encoded_query().empty() ? "?" + std::string(url.encoded_query())
                                                           : "";
  }
  if (part == "hash") {
    return url.has_fragment() && !url.encoded_fragment().empty()
               ? "#" + std::string(url.encoded_fragment())
               : "";
  }
  return "";
}

std::optional<std::string> locationTarget(const std::string& here, std::string_view written) {
  constexpr std::string_view kBlanks = " \t\n\r\f";
  // The parser accepts no blanks, so one left inside the text still means no target.
  while (!written.empty() && kBlanks.find(written.front()) != std::string_view::npos) {
    written.remove_prefix(1);
  }
  while (!written.empty() && kBlanks.find(written.back()) != std::string_view::npos) {
    written.remove_suffix(1);
  }
  auto base = boost::urls::parse_uri(here);
  auto reference = boost::urls::parse_uri_reference(written);
  boost::urls::url resolved;
  if (!base || !reference || !boost::urls::resolve(*base, *reference, resolved)) {
    return std::nullopt;
  }
  return std::string(resolved.buffer());
}

}  // namespace velto::sim
