// The generator draws every step from the command tables: each entry the explorer plays makes
// lines that parse, its own command among them, and no command a scenario can play is left out.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/AppDelegate.h"
#include "explore/Generator.h"
#include "explore/Source.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::explore {
namespace {

namespace sc = velto::sim::scenario;

GeneratorSettings settings(bool messagesOnly) {
  return GeneratorSettings{app::profile(), VELTO_EXPLORE_PAGES, messagesOnly};
}

// The command a generated line is; fails the test when it does not parse.
const sc::CommandSpec* parsed(const std::string& line, const std::string& from) {
  std::string error;
  const auto command = sc::parseLine(line, 1, &error, app::profile());
  EXPECT_TRUE(command) << from << " made '" << line << "': " << error;
  return command ? command->spec : nullptr;
}

TEST(Generator, EveryEntryMakesLinesThatParseWithItsOwnCommandAmongThem) {
  RandomSource source(20260101);
  Generator generator(source, settings(false));
  for (const auto& spec : sc::commands()) {
    if (spec.group() == "use") {
      EXPECT_EQ(spec.explore.weight, 0u) << spec.words << ": a declaration is no step of a run";
      continue;
    }
    // A command the explorer is not taught would never be played.
    EXPECT_GT(spec.explore.weight, 0u) << spec.words << " has no weight in the explorer";
    bool own = false;
    for (int draw = 0; draw < 40; ++draw) {
      for (const auto& line : generator.linesOf(spec)) {
        own = parsed(line, std::string(spec.words)) == &spec || own;
      }
    }
    EXPECT_TRUE(own) << spec.words << ": none of its lines is its own command";
  }
}

TEST(Generator, StepsCoverTheTablesAndThePageMessageModeStaysAroundMessages) {
  for (const bool messagesOnly : {false, true}) {
    RandomSource source(7);
    Generator generator(source, settings(messagesOnly));
    std::set<std::string_view> played;
    int posts = 0;
    int steps = 0;
    for (; steps < 20000; ++steps) {
      for (const auto& line : generator.next()) {
        if (const auto* spec = parsed(line, "a step")) {
          played.insert(spec->words);
          posts += spec->words == "page post";
        }
      }
    }
    if (!messagesOnly) {
      for (const auto& spec : sc::commands()) {
        EXPECT_TRUE(spec.group() == "use" || played.contains(spec.words))
            << spec.words << " was never played";
      }
      continue;
    }
    EXPECT_GT(posts, steps / 2);
    for (const auto* never : {"page serve", "tap link", "network offline", "bundle id", "say"}) {
      EXPECT_FALSE(played.contains(never)) << never << " is no step around page messages";
    }
  }
}

}  // namespace
}  // namespace velto::explore
