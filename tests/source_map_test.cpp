// Source maps: the VLQ mappings decode to the places a bundler wrote, a place maps to the last
// mapping at or before it on its line, and a map that does not decode is refused with a reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "sim/web/SourceMap.h"
#include "support/Scenarios.h"

namespace velto::sim {

void PrintTo(const SourcePlace& place, std::ostream* out) {
  *out << place.file << ":" << place.line << ":" << place.column;
}

namespace {

// Line 1: column 0 from a.ts 1:1, column 5 from b.ts 2:3; line 2: column 16 from b.ts 2:5. The
// fields after the first are relative to the segment before, across lines ("gB" is 16).
std::string mapText(const std::string& mappings, const std::string& extra = "") {
  return R"({"version":3,)" + extra + R"("sources":["src/a.ts","src/b.ts"],"mappings":")" +
         mappings + R"("})";
}
const std::string kMappings = "AAAA,KCCE;gBAAE";

TEST(SourceMap, APlaceMapsToTheLastMappingAtOrBeforeItOnItsLine) {
  const auto map = SourceMap::parse(mapText(kMappings));
  ASSERT_TRUE(map);
  struct Case {
    int line, column;
    std::optional<SourcePlace> original;
  };
  const Case cases[] = {
      {1, 1, SourcePlace{"src/a.ts", 1, 1}},
      {1, 5, SourcePlace{"src/a.ts", 1, 1}},
      {1, 6, SourcePlace{"src/b.ts", 2, 3}},
      {1, 400, SourcePlace{"src/b.ts", 2, 3}},
      {2, 16, std::nullopt},  // before the line's first mapping
      {2, 17, SourcePlace{"src/b.ts", 2, 5}},
      {3, 1, std::nullopt},  // no such line
      {0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ":" + std::to_string(c.column));
    EXPECT_EQ(map->original(c.line, c.column), c.original);
  }
}

TEST(SourceMap, TheSourceRootIsPrefixedAndASegmentWithoutSourceMapsNowhere) {
  const auto rooted = SourceMap::parse(mapText(kMappings, R"("sourceRoot":"lib",)"));
  ASSERT_TRUE(rooted);
  EXPECT_EQ(rooted->original(2, 20), (SourcePlace{"lib/src/b.ts", 2, 5}));
  // A one-field segment at column 3 ends the mapping of what comes before it.
  const auto gap = SourceMap::parse(mapText("AAAA,G"));
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->original(1, 3), (SourcePlace{"src/a.ts", 1, 1}));
  EXPECT_EQ(gap->original(1, 4), std::nullopt);
}

TEST(SourceMap, AMapThatDoesNotDecodeIsRefusedWithItsReason) {
  struct Case {
    std::string text;
    std::string why;
  };
  const std::string undecodable = "the source map's mappings do not decode";
  const Case cases[] = {
      {"not json", "the source map is not a JSON object"},
      {R"({"version":2,"sources":[],"mappings":""})", "the source map is not of version 3"},
      {R"({"version":3,"mappings":""})", "the source map has no sources or mappings"},
      {mapText("A!AA"), undecodable},
      {mapText("AA"), undecodable},         // two fields
      {mapText("g"), undecodable},          // a continuation that never ends
      {mapText("AEAA"), undecodable},       // the third source of two
      {mapText("AAAA;AAFA"), undecodable},  // a line before the first
      {std::string(SourceMap::kMaxBytes + 1, ' '), "the source map is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string why;
    EXPECT_FALSE(SourceMap::parse(c.text, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(SourceMap, TheScriptsLastMappingCommentNamesItsMap) {
  struct Case {
    std::string script;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"f();\n//# sourceMappingURL=app.js.map\n", "app.js.map"},
      {"f();\n//# sourceMappingURL=old.map\ng();\n//@ sourceMappingURL=new.map", "new.map"},
      {"f(); //# sourceMappingURL=maps/app.js.map  \n", "maps/app.js.map"},
      {"f();\n", std::nullopt},
      {"//# sourceMappingURL=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(sourceMappingURL(c.script), c.url);
  }
}

// The map a script names is read from beside it, and never from outside its folder (the script's
// own, or the served folder it is in): a `..` that climbs out, an absolute path or an address
// reads nothing.
TEST(SourceMap, AMapIsReadOnlyFromInsideItsFolder) {
  const velto::testing::TempFolder folder;
  const auto root = folder.path();
  std::filesystem::create_directories(root / "site" / "js");
  std::filesystem::create_directories(root / "site" / "maps");
  const std::string map = R"({"version":3,"sources":["src/app.ts"],"mappings":"AAAA"})";
  for (const auto* name : {"site/js/app.js.map", "site/maps/app.js.map", "outside.map"}) {
    folder.write(name, map);
  }
  const auto script = (root / "site" / "js" / "app.js").string();
  struct Case {
    const char* url;
    std::string within;  // the folder the map must be in; empty: the script's own
    bool read;
  };
  const std::string site = (root / "site").string();
  const Case cases[] = {
      {"app.js.map", "", true},           {"./app.js.map", "", true},
      {"../js/app.js.map", "", true},     {"../maps/app.js.map", "", false},
      {"../maps/app.js.map", site, true}, {"../../outside.map", site, false},
      {"../../outside.map", "", false},   {"missing.map", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto found =
        readSourceMapBeside(script, std::string("f();\n//# sourceMappingURL=") + c.url, c.within);
    EXPECT_EQ(found != nullptr, c.read);
  }
  const auto absolute = (root / "outside.map").string();
  EXPECT_EQ(readSourceMapBeside(script, "//# sourceMappingURL=" + absolute, "/"), nullptr);
}

}  // namespace
}  // namespace velto::sim
