#include "sim/web/Urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

namespace velto::sim::urls {

namespace {

// A port beyond 16 bits, read from its digits: the parsed number wraps.
bool portTooLarge(boost::urls::string_view digits) {
  const auto significant = digits.find_first_not_of('0');
  return !digits.empty() && significant != boost::urls::string_view::npos &&
         (digits.size() - significant > 5 || std::stoul(std::string(digits)) > 65535);
}

}  // namespace

std::optional<std::string> normalize(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::nullopt;
  }
  boost::urls::url out(*parsed);
  out.normalize_scheme();
  const bool special =
      out.scheme_id() == boost::urls::scheme::http || out.scheme_id() == boost::urls::scheme::https;
  if (out.has_authority()) {
    out.normalize_authority();
    if (out.has_port()) {
      if (portTooLarge(out.port())) {
        return std::nullopt;  // no browser takes it
      }
      const auto defaultPort = boost::urls::default_port(out.scheme_id());
      if (out.port().empty() || (defaultPort != 0 && out.port_number() == defaultPort)) {
        out.remove_port();
      }
    }
    if (special && out.path().empty()) {
      out.set_path_absolute(true);
    }
  }
  return std::string(out.buffer());
}

std::string resolve(const std::string& text, const std::optional<std::string>& base) {
  if (!base || boost::urls::parse_uri(text)) {
    return text;
  }
  auto reference = boost::urls::parse_uri_reference(text);
  auto parsedBase = boost::urls::parse_uri(*base);
  if (!reference || !parsedBase) {
    return text;
  }
  boost::urls::url resolved;
  if (!boost::urls::resolve(*parsedBase, *reference, resolved)) {
    return text;
  }
  return std::string(resolved.buffer());
}

std::optional<std::string> pageKey(const std::string& url) {
  auto normalized = normalize(url);
  if (!normalized) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(*normalized);
  boost::urls::url key(*parsed);
  key.remove_query();
  key.remove_fragment();
  return std::string(key.buffer());
}

bool hasHost(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_authority() && !parsed->encoded_host().empty();
}

std::pair<std::string, bool> splitFragment(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return {url, false};
  }
  boost::urls::url bare(*parsed);
  const bool had = bare.has_fragment();
  bare.remove_fragment();
  return {std::string(bare.buffer()), had};
}

std::string scheme(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? std::string(parsed->scheme()) : std::string();
}

bool overNetwork(const std::string& url) {
  const auto name = scheme(url);
  return name == "https" || name == "http";
}

}  // namespace velto::sim::urls
