// The trace's event names: every name a played timeline holds is declared in
// `sim/trace/EventNames.h`, so a writer that words an event anew, with a literal of its own, fails
// here before a reader that looks for the declared name silently stops finding it.
#include "sim/trace/EventNames.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/Output.h"
#include "support/CommandLine.h"

namespace velto::testing {
namespace {

namespace area = sim::area;
namespace event = sim::event;

// Areas whose lines are messages, not names (EventNames.h says why).
bool holdsMessages(std::string_view areaName) {
  return areaName == area::contract || areaName == sim::scenario::kNoteArea;
}

TEST(EventNames, NamesAndTheirFormsAreKnownAndNothingElseIs) {
  struct Case {
    std::string_view area;
    std::string text;
    bool name;
  };
  const Case cases[] = {
      {area::call, std::string(event::call::reportNewIncomingCall), true},
      {area::web, std::string(event::web::pageConsole), true},
      {area::web, std::string(event::web::siteServed), true},  // the real engine's
      {area::push, std::string(event::push::completionCalledTwice), true},
      {area::system, std::string(event::system::timeRanOut), true},
      // A name of another area is not one of this area's.
      {area::push, std::string(event::call::reportNewIncomingCall), false},
      {area::call, "reportNewIncomingCalls", false},
      {area::call, "", false},
      {area::contract, "dropped: not JSON", false},
      // The forms.
      {area::ui, event::ui::userTaps("Try again"), true},
      {area::ui, "user taps \"", false},
      {area::web, event::web::withoutNavigationDelegate(event::web::didFailProvisionalNavigation),
       true},
      {area::web, event::web::withoutNavigationDelegate("didFinishTheRace"), false},
      {area::web, event::calledOffMainThread("loadRequest"), true},
      {area::ui, event::calledOffMainThread(event::ui::setView), true},
      {"nowhere", event::calledOffMainThread("loadRequest"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event::isName(c.area, c.text), c.name) << c.area << " \"" << c.text << "\"";
  }
}

TEST(EventNames, EachAreaDeclaresEachNameOnce) {
  for (const auto areaName : {area::app, area::audio, area::bundle, area::call, area::page,
                              area::push, area::system, area::timer, area::ui, area::web}) {
    const auto names = event::declared(areaName);
    EXPECT_FALSE(names.empty()) << areaName;
    std::set<std::string_view> seen;
    for (const auto name : names) {
      EXPECT_FALSE(name.empty()) << areaName;
      EXPECT_TRUE(seen.insert(name).second) << areaName << ": \"" << name << "\" twice";
    }
  }
}

// Every golden scenario and the built-in demo, as one batch in JSON lines: each event's name must
// be declared for its area, whichever engine room wrote it.
TEST(EventNames, EveryNameTheScenariosWriteIsDeclared) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VELTO_SCENARIO_DIR)) {
    if (entry.path().extension() == ".scenario") {
      files.push_back(entry.path().string());
    }
  }
  ASSERT_GE(files.size(), 20u);
  std::vector<std::string> args{"--format", "jsonl"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<CommandLine> runs{runCommandLine(args), runCommandLine({"--format", "jsonl"})};

  std::size_t checked = 0;
  std::set<std::pair<std::string, std::string>> undeclared;
  for (const auto& run : runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const auto record = boost::json::parse(line).as_object();
      if (!record.contains("event")) {
        continue;  // a run's opening or result record
      }
      const std::string areaName(record.at("area").as_string());
      const std::string name(record.at("event").as_string());
      if (holdsMessages(areaName)) {
        continue;
      }
      ++checked;
      if (!event::isName(areaName, name)) {
        undeclared.insert({areaName, name});
      }
    }
  }
  EXPECT_GT(checked, 1000u);
  for (const auto& [areaName, name] : undeclared) {
    ADD_FAILURE() << areaName << ": \"" << name << "\" is not declared in sim/trace/EventNames.h";
  }
}

}  // namespace
}  // namespace velto::testing
