// The command reference made from the command tables: each section's table and examples between
// its markers, the document's own text around them untouched, and every way a document or an
// entry can leave no place for a command reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Reference.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

const char* const kBeginTalk =
    "<!-- commands: talk (made from sim/scenario/commands by `make docs`: edit the entries) -->";
const char* const kBeginQuiet =
    "<!-- commands: quiet (made from sim/scenario/commands by `make docs`: edit the entries) -->";

std::vector<CommandSpec> specs() {
  return {
      {.words = "talk loud",
       .usage = "talk loud TEXT|none",
       .section = "talk",
       .details = "Says TEXT aloud (`none`: nothing).",
       .examples = {"talk loud hello"}},
      {.words = "talk twice",
       .usage = "talk twice A | talk twice A B",
       .section = "talk",
       .forms = {{"talk twice A", "Says A twice."}, {"talk twice A B", "Says A, then B."}},
       .examples = {"talk twice hi", "talk twice hi ho"}},
      {.words = "hush", .usage = "hush", .section = "quiet", .details = "Nothing is said."},
  };
}

std::vector<ReferenceSection> sections() {
  return {{"talk"}, {"quiet", "command", "holds when"}};
}

std::string placed(const std::string& stale) {
  return std::string("# Talk\n\n") + kBeginTalk + "\n" + stale +
         "<!-- end of commands: talk -->\n\nProse after it.\n\n" + kBeginQuiet +
         "\n<!-- end of commands: quiet -->\n";
}

TEST(CommandReference, EachSectionGetsItsTableAndExamplesBetweenItsMarkers) {
  const auto made = withReference(placed("| old | rows |\n"), "doc.md", specs(), sections());
  EXPECT_TRUE(made.problems.empty()) << made.problems.front();
  EXPECT_EQ(made.text,
            std::string("# Talk\n\n") + kBeginTalk +
                "\n\n"
                "| command | what happens |\n"
                "|---|---|\n"
                "| `talk loud TEXT\\|none` | Says TEXT aloud (`none`: nothing). |\n"
                "| `talk twice A` | Says A twice. |\n"
                "| `talk twice A B` | Says A, then B. |\n"
                "\n```\ntalk loud hello\ntalk twice hi\ntalk twice hi ho\n```\n"
                "\n<!-- end of commands: talk -->\n\nProse after it.\n\n" +
                kBeginQuiet +
                "\n\n| command | holds when |\n|---|---|\n| `hush` | Nothing is said. |\n"
                "\n<!-- end of commands: quiet -->\n");
  // Made again from its own output, nothing changes.
  EXPECT_EQ(withReference(made.text, "doc.md", specs(), sections()).text, made.text);
}

TEST(CommandReference, ADocumentOrAnEntryWithoutAPlaceForACommandIsReported) {
  struct Case {
    const char* name;
    std::string document;
    std::vector<CommandSpec> specs;
    std::string problem;
  };
  auto unlisted = specs();
  unlisted[2].section = "silence";
  auto undescribed = specs();
  undescribed[2].details = {};
  auto described = specs();
  described[1].details = "Twice.";
  const std::vector<Case> cases{
      {"a section without markers", placed("").substr(0, placed("").find(kBeginQuiet)), specs(),
       "doc.md: no place for the section 'quiet': put the lines '" + std::string(kBeginQuiet) +
           "' and '<!-- end of commands: quiet -->' where its table belongs"},
      {"a marker of no section",
       placed("") + "<!-- commands: loud -->\n<!-- end of commands: loud -->\n", specs(),
       "doc.md:10: no command is in a section 'loud'"},
      {"a section twice", placed("") + kBeginQuiet + "\n<!-- end of commands: quiet -->\n", specs(),
       "doc.md:10: the section 'quiet' stands twice"},
      {"an end never reached", std::string(kBeginTalk) + "\ntext\n", specs(),
       "doc.md:1: the section 'talk' has no end line '<!-- end of commands: talk -->'"},
      {"an end that opens nothing", placed("") + "<!-- end of commands: talk -->\n", specs(),
       "doc.md:10: '<!-- end of commands: talk -->' ends a section that was not opened"},
      {"an entry in an unlisted section", placed(""), unlisted,
       "the command 'hush' is in the section 'silence', which referenceSections() does not list"},
      {"an entry that says nothing", placed(""), undescribed,
       "the command 'hush' needs either its details or its forms"},
      {"an entry with details and forms", placed(""), described,
       "the command 'talk twice' needs either its details or its forms"},
  };
  for (const auto& c : cases) {
    const auto made = withReference(c.document, "doc.md", c.specs, sections());
    EXPECT_THAT(made.problems, ::testing::Contains(c.problem)) << c.name;
  }
}

// Every entry of the real tables has its section and its text: a document with no markers at
// all lacks only the sections' places.
TEST(CommandReference, EveryCommandHasItsPlaceAndText) {
  const auto made = withReference("", "doc.md");
  ASSERT_EQ(made.problems.size(), referenceSections().size());
  for (const auto& problem : made.problems) {
    EXPECT_TRUE(problem.starts_with("doc.md: no place for the section")) << problem;
  }
}

// The reference's examples are scenario lines: each parses as the command it stands under, or as
// another command it shows with it. The files they serve are read from the scenario's folder.
TEST(CommandReference, EveryExampleParses) {
  velto::testing::TempFolder folder;
  for (const auto& spec : commands()) {
    bool own = false;
    for (const auto example : spec.examples) {
      std::string error;
      auto command =
          parseLine(example, 1, &error, velto::testing::appProfile(), folder.path().string());
      const std::string unread = "cannot read the page script '";
      if (!command && error.starts_with(unread)) {
        // The example names a page of the reader's: any file there will do.
        const std::filesystem::path page =
            error.substr(unread.size(), error.find('\'', unread.size()) - unread.size());
        std::filesystem::create_directories(page.parent_path());
        std::ofstream{page};
        command =
            parseLine(example, 1, &error, velto::testing::appProfile(), folder.path().string());
      }
      ASSERT_TRUE(command) << spec.words << ": " << example << ": " << error;
      own = own || command->spec == &spec;
    }
    EXPECT_TRUE(spec.examples.empty() || own) << spec.words << ": no example of its own";
  }
}

}  // namespace
}  // namespace velto::sim::scenario
