// How a page error's place and stack are written for a person: our own code's frames and frames
// without a place are left out, every place goes through the source map, and a stack of one frame
// (the text's place already) is none.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/web/ErrorPlace.h"

namespace velto::sim {
namespace {

// A map that knows bundle.js line 1 (any column) as src/app.ts line 40 + column.
std::optional<SourcePlace> bundleMap(std::string_view file, int line, int column) {
  if (file != "https://app.example/bundle.js" || line != 1) {
    return std::nullopt;
  }
  return SourcePlace{"src/app.ts", 40 + column, 1};
}

TEST(ErrorPlace, APlaceNamesFileLineAndColumnThroughTheMap) {
  struct Case {
    const char* file;
    int line, column;
    const char* place;
  };
  const Case cases[] = {
      {"page.js", 3, 11, "page.js:3:11"},
      {"page.js", 3, 0, "page.js:3"},  // no column known: no map either
      {"https://app.example/bundle.js", 1, 2, "src/app.ts:42:1"},
      {"https://app.example/bundle.js", 2, 2, "https://app.example/bundle.js:2:2"},
      {"velto:window", 5, 1, ""},
      {"", 5, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(placeText(c.file, c.line, c.column, bundleMap), c.place);
  }
  EXPECT_EQ(withPlace("Error: x", "page.js", 1, 2), "Error: x (page.js:1:2)");
  EXPECT_EQ(withPlace("Error: x", "velto:scripts", 1, 2), "Error: x");
}

TEST(ErrorPlace, AStackKeepsThePagesFramesThroughTheMap) {
  struct Case {
    const char* name;
    const char* stack;
    const char* readable;
  };
  const Case cases[] = {
      {"frames of the page, the engine's native ones kept, ours left out",
       "inner@page.js:2:7\nforEach@[native code]\nouter@page.js:5:8\nfire@velto:window:121:14",
       "inner@page.js:2:7\nforEach@[native code]\nouter@page.js:5:8"},
      {"a bundle's frames mapped",
       "a@https://app.example/bundle.js:1:14\nb@https://app.example/bundle.js:1:45",
       "a@src/app.ts:54:1\nb@src/app.ts:85:1"},
      {"the app's script names no place", "@page.js:4:105\n@\n@", ""},
      {"one frame is the text's place already", "@page.js:3:25\nrun@velto:scripts:17:24", ""},
      {"a frame with its line only", "f@page.js:3\ng@page.js:9", "f@page.js:3\ng@page.js:9"},
      {"line breaks of another system", "f@page.js:1:2\r\ng@page.js:3:4\r\n",
       "f@page.js:1:2\ng@page.js:3:4"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readableStack(c.stack, bundleMap), c.readable);
  }
}

// A page may set any `stack` text on what it throws: more frames than the engine keeps are
// counted, not written.
TEST(ErrorPlace, AStackIsBoundedToTheEnginesOwnLimit) {
  std::string stack;
  for (int i = 0; i < 150; ++i) {
    stack += "f@page.js:" + std::to_string(i + 1) + ":1\n";
  }
  const auto readable = readableStack(stack);
  EXPECT_TRUE(readable.starts_with("f@page.js:1:1\nf@page.js:2:1\n")) << readable;
  EXPECT_TRUE(readable.ends_with("f@page.js:100:1\n(50 more frames)")) << readable;
}

}  // namespace
}  // namespace velto::sim
