// Where a page's error came from, as a person reads it: the place in the text
// (`file:line:column`) and the stack, each place moved through the script's source map when it
// has one. Both engines' page errors and script errors are written through here, so they read
// alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/web/SourceMap.h"

namespace velto::sim {

// An uncaught error of a page's code: its text with the place it was thrown at, and the frames
// that led there when there was more than one (empty otherwise).
struct PageError {
  std::string text;
  std::string stack;
};

// Where a place of the page's scripts was written: the source map's answer for the script at
// `file` (an address on the real engine), none when that script has no map or the map does not
// know the place.
using PlaceMap =
    std::function<std::optional<SourcePlace>(std::string_view file, int line, int column)>;

// Whether `file` names our own code run in the page (the window, the page clock, the app's
// script runner), whose places would only mislead.
bool isOwnSource(std::string_view file);

// `file:line:column` through the map (`file:line` when the column is not known); empty when the
// file is none or our own.
std::string placeText(std::string_view file, int line, int column, const PlaceMap& map = {});

// `text (place)`, or the text alone when `placeText` gives no place.
std::string withPlace(std::string text, std::string_view file, int line, int column,
                      const PlaceMap& map = {});

// The stack as JavaScriptCore writes it (`name@file:line:column`, one frame a line), without the
// frames of our own code and those that name no place, each place through the map; empty when
// fewer than two frames are left (the one there is, is the text's place already).
std::string readableStack(std::string_view stack, const PlaceMap& map = {});

}  // namespace velto::sim
