// URLs as the simulated browser reads them: normalisation, references resolved against a page's
// address, the page table's keys, the fragment split off, and the scheme.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velto::sim::urls {

// Browser normalisation: lowercase scheme and host, the scheme's default port dropped, a trailing
// dot in the host kept, an empty http(s) path made "/". Absent when the text is not an absolute
// URL.
std::optional<std::string> normalize(const std::string& url);

// A reference as a page writes it (relative or absolute), resolved against the page's address
// as a browser does; the text itself when it cannot be.
std::string resolve(const std::string& text, const std::optional<std::string>& base);

// The page table's key: the normalised URL without query and fragment.
std::optional<std::string> pageKey(const std::string& url);

// Whether the text is an absolute URL with a host (not "http:", "file:///x" or "/app").
bool hasHost(const std::string& url);

// The URL without its fragment, and whether it had one (an empty one counts).
std::pair<std::string, bool> splitFragment(const std::string& url);

// The scheme, empty when the text is no absolute URL.
std::string scheme(const std::string& url);

// Whether a load of the URL goes over the network (http and https).
bool overNetwork(const std::string& url);

}  // namespace velto::sim::urls
