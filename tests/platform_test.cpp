#include <gtest/gtest.h>

#include <string>

#include "platform/foundation.h"

namespace velto::platform {
namespace {

TEST(UUIDText, ParsesOnlyTheCanonicalFormInEitherCase) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
      {"3f2504e0-4F89-41d3-9A0C-0305e82c3301", true},
      {"", false},
      {"3f2504e04f8941d39a0c0305e82c3301", false},        // no hyphens
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},     // 35 characters
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},   // 37 characters
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},    // not hexadecimal
      {" 3f2504e0-4f89-41d3-9a0c-0305e82c3301", false},   // leading space
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301 ", false},   // trailing space
      {"3f2504e0-4f8941d3-9a0c--0305e82c3301", false},    // hyphens misplaced
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false},  // braces
      {std::string("3f2504e0-4f89-41d3-9a0c-0305e82c330\0", 36), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UUID::fromString(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
}

TEST(UUIDText, ComparesByValueAndPrintsLowercase) {
  auto lower = UUID::fromString("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  auto upper = UUID::fromString("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(upper->lowercaseString(), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(lower->uuidString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
}

TEST(URLValue, ReadsSchemeHostAndPort) {
  struct Case {
    std::string text;
    std::optional<std::string> scheme, host;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"https://app.velto.example/app", "https", "app.velto.example", std::nullopt},
      {"https://app.velto.example:443/app", "https", "app.velto.example", 443},
      {"https://app.velto.example:8443/", "https", "app.velto.example", 8443},
      {"https://app.velto.example./", "https", "app.velto.example.", std::nullopt},
      {"mailto:someone@example.com", "mailto", std::nullopt, std::nullopt},
      {"about:blank", "about", std::nullopt, std::nullopt},
      {"https:///nohost", "https", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = URL::fromString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
  }
  EXPECT_FALSE(URL::fromString("not a url"));
}

TEST(JSONReading, AcceptsDeepNestingRejectsInvalidText) {
  // 255 levels of arrays fit in 512 bytes; the parser must not refuse them.
  const std::string deep = std::string(255, '[') + std::string(255, ']');
  EXPECT_TRUE(JSONObjectWithData(deep));
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 80; ++i)
      s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 80; ++i)
      s += "}";
    return s;
  }();
  EXPECT_TRUE(JSONObjectWithData(deepObjects));
  EXPECT_FALSE(JSONObjectWithData("{\"type\":"));
  EXPECT_FALSE(JSONObjectWithData("{'type':'ring'}"));
  EXPECT_FALSE(JSONObjectWithData(""));
  EXPECT_FALSE(JSONObjectWithData("{} trailing"));
}

TEST(Dates, SecondsSince1970KeepTheFraction) {
  const Date date{std::chrono::milliseconds(1767225600250)};
  EXPECT_DOUBLE_EQ(timeIntervalSince1970(date), 1767225600.25);
}

}  // namespace
}  // namespace velto::platform
