/*
 * Checks the platform layer's plain value types and the rules for installing a platform. The value
 * tests run tables of input text through UUID, URL, JSON and Date, and the rows that must fail
 * matter as much as those that must parse. The installation tests build simulated devices, put
 * them in place with ScopedSystem and ask System and PlatformHooks which device is current. Scopes
 * nest like a stack: ending the innermost one puts back the platform before it, and ending an
 * outer one first stops the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "platform/hooks.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "sim/Device.h"
#include "support/TraceQuery.h"

namespace velto::platform {
namespace {

TEST(UUIDText, ParsesOnlyTheCanonicalFormInEitherCase) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Two of the rejected texts are exactly 36 characters long, so a length check alone would let
  // them through: the one with misplaced hyphens, and the last one. The last is built with an
  // explicit length, which makes its NUL count as the 36th character instead of ending the string
  // at 35.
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
  // Stops the test before either optional is dereferenced.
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
  // A port is reported when the text spells it out, even 443 for https, and is absent otherwise.
  // The final dot of a host stays part of it, and an empty host reads as absent, not as an empty
  // string.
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
  // Each level adds five characters in front and one behind, so 80 levels around the 1 make 400 +
  // 1 + 80 = 481 characters.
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
  // 1767225600250 ms is 1767225600 s and 250 ms. A quarter is exact in binary, so the comparison
  // does not hang on rounding.
  const Date date{std::chrono::milliseconds(1767225600250)};
  EXPECT_DOUBLE_EQ(timeIntervalSince1970(date), 1767225600.25);
}

// Installed platforms, as steps: a letter installs that device in a scope of its own, '-' ends the
// innermost scope. After each step the platform in place is the one named in `current` at that
// place ('.' for the device made last, which its own making installed), and a view controller
// reaches that platform's hooks.
TEST(PlatformInstallation, EndingAScopePutsBackTheOneBefore) {
  struct Case {
    std::string steps;
    std::string current;
  };
  const Case cases[] = {
      {"a-", "a."},          // one, then none of its own
      {"ab--", "aba."},      // nested
      {"a-b-", "a.b."},      // one after the other
      {"aa--", "aaa."},      // the same platform twice
      {"aba---", "ababa."},  // an outer platform again inside
      {"ab-a--", "abaaa."},  // again after an inner one ended
      {"c-", "c."},          // the one in place already
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.steps.size(), c.current.size());
    // Made anew for each case and before the scopes, so the scopes, which refer to the devices,
    // are destroyed first.
    sim::Device devices[] = {sim::Device(sim::DeviceOptions{}), sim::Device(sim::DeviceOptions{}),
                             sim::Device(sim::DeviceOptions{})};
    // 'a', 'b' and 'c' map to 0, 1 and 2, so '.' and 'c' both mean the last device.
    auto named = [&](char name) -> sim::Device& { return devices[name == '.' ? 2 : name - 'a']; };
    auto setViews = [](const sim::Device& device) {
      return static_cast<long>(velto::testing::TraceQuery(device.trace()).event("setView").size());
    };
    std::vector<std::unique_ptr<ScopedSystem>> scopes;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i] == '-') {
        scopes.pop_back();
      } else {
        auto& device = named(c.steps[i]);
        scopes.push_back(std::make_unique<ScopedSystem>(device, device));
      }
      sim::Device& expected = named(c.current[i]);
      // The casts compare addresses of the same base type, since a base part need not start where
      // the whole device does.
      EXPECT_EQ(&System::current(), static_cast<System*>(&expected)) << c.steps << " step " << i;
      EXPECT_EQ(&PlatformHooks::current(), static_cast<PlatformHooks*>(&expected))
          << c.steps << " step " << i;

      // Counts are taken before the controller loads its view, so that views from earlier steps do
      // not matter. At the second step of "ab--", b must grow by one and the other two by none.
      std::vector<long> before;
      for (const auto& device : devices) {
        before.push_back(setViews(device));
      }
      auto controller = std::make_shared<ViewController>();
      controller->loadViewIfNeeded();
      for (std::size_t d = 0; d < 3; ++d) {
        const long grown = setViews(devices[d]) - before[d];
        EXPECT_EQ(grown, &devices[d] == &expected ? 1 : 0) << c.steps << " step " << i;
      }
    }
  }
}

TEST(PlatformInstallationDeathTest, EndingAnOuterScopeFirstStopsTheProcess) {
  // This style runs the test program again for the child process instead of continuing from a
  // plain fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so the devices made inside it never disturb the platform
  // installed in the parent.
  EXPECT_DEATH(
      {
        sim::Device first(sim::DeviceOptions{});
        sim::Device second(sim::DeviceOptions{});
        auto outer = std::make_unique<ScopedSystem>(first, first);
        ScopedSystem inner(second, second);
        outer.reset();
      },
      "platform installations ended out of order");
}

}  // namespace
}  // namespace velto::platform
