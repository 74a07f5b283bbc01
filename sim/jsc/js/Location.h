// What a page's `location` reads of its document's address, and where assigning it sends the
// page, as a browser works them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::sim {

// A part of `href` by its name on `location`: "origin", "protocol", "host", "hostname", "port",
// "pathname", "search", "hash" (empty when absent, as a browser gives it) or "href" itself.
std::string locationPart(const std::string& href, std::string_view part);

// The address `written` names from the page at `here`: surrounding white space ignored, resolved
// against the page's address. Absent when it names none (a browser's SyntaxError).
std::optional<std::string> locationTarget(const std::string& here, std::string_view written);

}  // namespace velto::sim
