// The forms a run is printed in: the Mermaid sequence diagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo/DemoScenario.h"
#include "sim/scenario/Output.h"
#include "sim/scenario/Runner.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace p = velto::platform;

// Holds the printed diagram against the plain timeline of the same run, which serves as an
// independent record of what happened. The first test reads each diagram line, checks its form and
// that its participants were declared before it, and then compares the tallies of arrows and notes
// with the markers in the timeline. The later tests go through diagram() and lineWith() to look at
// single lines: how fields are laid out and cut, and which set-up calls can be left out. The last
// one calls the escaping and naming functions directly.
TEST(ScenarioOutput, MermaidIsAWellFormedSequenceDiagram) {
  auto options = appOptions();
  options.format = Format::mermaid;
  // Copied after the format is set, so both variants print Mermaid too. A copy made earlier would
  // print in the default format.
  RunOptions ignoring = options;
  ignoring.makeAppDelegate = appIgnoringPushes;
  RunOptions failing = options;
  // Logs a failure by hand, so that at least one run is sure to hold a `✗` line whatever the app
  // itself does.
  failing.prepare = [](Device& device) {
    device.log("web", Direction::failure, "page error", {{"text", "Error: x (p.js:1)"}});
  };
  // The runs are chosen for what they put into the diagram. The first covers messages, an answered
  // call and a link with both `;` and `#` in it, the characters that need escaping most.
  for (const auto& run : {
           runScenario("open app\nwait 1s\npage post {\"type\":\"register\"}\n"
                       "push voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":"
                       "\"${now+30s}\"}\ncall answer\nwait 2s\ntap link https://x.example/a;b#c\n",
                       "m", options),
           runScenario("push voip {\"id\":\"x\"}\nwait 1s\n", "v", ignoring),
           runScenario(demoScenario(), "demo.scenario", options),
           runScenario("open app\nwait 1s\n", "f", failing),
       }) {
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    // Must stop the test, since lines[1] and the last line are read next. Two opening lines, five
    // participants and the closing fence make eight, so nine means there is at least one line
    // more.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines.front(), "```mermaid");
    EXPECT_EQ(lines[1], "sequenceDiagram");
    EXPECT_EQ(lines.back(), "```");

    // Filled as the lines are read, not beforehand. An arrow or a note that comes before its
    // participant's declaration therefore fails.
    std::set<std::string> declared;
    std::size_t arrows = 0;
    std::size_t notes = 0;
    std::size_t violations = 0;
    std::size_t failures = 0;
    // Starts after the two opening lines and stops before the closing fence, which were checked
    // above.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
      const auto& line = lines[i];
      // The first colon followed by a space separates a statement from its text. Lines without
      // one, such as `end`, skip the text checks.
      const auto colon = line.find(": ");
      // Every statement's text is free of what would end or break it.
      if (colon != std::string::npos) {
        // The diagram's own line breaks are the one markup a text may hold.
        std::string text = line.substr(colon + 2);
        // Each break becomes one space, so the string shrinks and the search can go on from the
        // same place.
        for (auto br = text.find("<br/>"); br != std::string::npos; br = text.find("<br/>", br)) {
          text.replace(br, 5, " ");
        }
        // A `#` may only open a code made of digits and closed by `;`. In `a#59;b` the `#` is at 1
        // and its `;` at 4, the digits between them are checked, and the search goes on from 5.
        for (std::size_t at = text.find_first_of(";#"); at != std::string::npos;
             at = text.find_first_of(";#", at + 1)) {
          if (text[at] == '#') {
            const auto end = text.find(';', at);
            ASSERT_NE(end, std::string::npos) << line;
            EXPECT_TRUE(std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                    text.begin() + static_cast<std::ptrdiff_t>(end), ::isdigit))
                << line;
            // Steps onto the `;` that closes the code. Otherwise the next search would find it and
            // report it as a bare one.
            at = end;
          } else {
            ADD_FAILURE() << "a bare ';' in " << line;
          }
        }
        EXPECT_EQ(text.find_first_of("<>\"\n"), std::string::npos) << line;
      }
      if (line.rfind("  participant ", 0) == 0) {
        // The prefix is 14 characters long, and the name runs from there to the next space.
        declared.insert(line.substr(14, line.find(' ', 14) - 14));
      } else if (line.find("->>") != std::string::npos) {
        // In `  app->>calls: x` the arrow is at 5 and the colon at 13. That gives `app` from 2 on,
        // and then 13 - 5 - 3 = 5 characters from 8 on, `calls`.
        const auto arrow = line.find("->>");
        const auto from = line.substr(2, arrow - 2);
        const auto to = line.substr(arrow + 3, colon - arrow - 3);
        EXPECT_TRUE(declared.count(from) && declared.count(to)) << line;
        // The diagram shows the app's boundary, so an arrow between two other participants would
        // be wrong even if both are declared.
        EXPECT_TRUE(from == "app" || to == "app") << line;
        ++arrows;
      } else if (line.rfind("  Note over ", 0) == 0) {
        const auto over = line.substr(12, colon - 12);
        // A note may lie over several participants, parted by commas. For `push,app` the commas
        // are taken at 4 and, as none is left, at the length 8. The next start is 9, which ends
        // the loop after the last name.
        for (std::size_t start = 0; start <= over.size();) {
          const auto comma = std::min(over.find(',', start), over.size());
          EXPECT_TRUE(declared.count(over.substr(start, comma - start))) << line;
          start = comma + 1;
        }
        violations += line.find(": !! ") != std::string::npos ? 1 : 0;
        failures += line.find(": ✗ ") != std::string::npos ? 1 : 0;
        ++notes;
      } else {
        // Whatever is none of the above must be one of these three forms, so a new kind of line in
        // the output fails here until the test knows it.
        EXPECT_TRUE(line == "  rect rgb(255, 210, 210)" || line == "  end" ||
                    line.rfind("  %% seed ", 0) == 0)
            << line;
      }
    }
    // The same five are wanted for all the runs, also for one in which a participant has nothing
    // to do.
    EXPECT_EQ(declared, (std::set<std::string>{"push", "calls", "app", "page", "system"}));

    // One arrow per call across the boundary, one note per world event or broken rule.
    std::size_t boundary = 0;
    std::size_t world = 0;
    std::size_t broken = 0;
    std::size_t failed = 0;
    std::istringstream timeline(run.timeline);
    std::string line;
    std::getline(timeline, line);  // the seed
    while (std::getline(timeline, line)) {
      // The arrow follows the area, whose column an area longer than six letters widens.
      std::istringstream words(line);
      std::string time;
      std::string area;
      std::string marker;
      // The words are split at blanks, so `00:00.000  system •  user opens the app` gives `•` as
      // the third one, however wide the area's column is.
      words >> time >> area >> marker;
      // The markers take several bytes each, so they are compared as strings at the start of the
      // word and not as single characters.
      boundary += marker.rfind("→", 0) == 0 || marker.rfind("←", 0) == 0 ? 1 : 0;
      world += marker.rfind("•", 0) == 0 ? 1 : 0;
      broken += marker.rfind("!!", 0) == 0 ? 1 : 0;
      failed += marker.rfind("✗", 0) == 0 ? 1 : 0;
    }
    // Without this, a run that printed and traced nothing would pass the next comparison as 0
    // equal to 0.
    EXPECT_GT(boundary, 0u);
    EXPECT_EQ(arrows, boundary);
    EXPECT_EQ(notes, world + broken + failed);
    EXPECT_EQ(violations, broken);
    EXPECT_EQ(failures, failed);
  }
}

// The diagram of one scenario, as its lines.
std::vector<std::string> diagram(const std::string& scenario, bool setUpShown) {
  auto options = appOptions();
  options.format = Format::mermaid;
  options.webViewSetUp = setUpShown;
  const auto run = runScenario(scenario, "d", options);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Gives the first line that holds the text, or an empty string when there is none. The tests below
// use the empty result as the sign that a call was left out.
std::string lineWith(const std::vector<std::string>& lines, std::string_view text) {
  const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
  return found == lines.end() ? std::string() : *found;
}

TEST(ScenarioOutput, MermaidShowsEachFieldOnItsOwnLineWithTheWholeMessage) {
  // The part of a message a page developer looks for comes late in it.
  const auto lines = diagram(
      "open app\nwait 1s\n"
      "page post {\"type\":\"ring\",\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\","
      "\"video\":false,\"expires\":${now+30s}}\nwait 1s\n",
      true);
  // Quotes are printed as `#34;`, so the search has to use the escaped form.
  const auto posted = lineWith(lines, "#34;ring#34;");
  EXPECT_NE(posted.find("<br/>frame=main<br/>"), std::string::npos) << posted;
  // The time is worked out during the run, so only its leading digits are compared. Finding them
  // shows that the message was not cut before its last field.
  EXPECT_NE(posted.find("#34;video#34;:false,#34;expires#34;:17"), std::string::npos) << posted;
  const auto report = lineWith(lines, "reportNewIncomingCall");
  EXPECT_NE(report.find("uuid=5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f"), std::string::npos) << report;

  // Only a field past what anyone reads in a diagram is cut, and the cut is marked.
  TraceEvent event;
  event.area = "web";
  event.direction = Direction::world;
  event.event = "page console";
  event.fields = {{"text", std::string(500, 'x')}};
  const auto note = eventOutput(Format::mermaid, event);
  // Of the 500 letters 160 remain. Since `text=` stands right before them and the mark and the
  // line end right after, one letter more or fewer would fail.
  EXPECT_NE(note.find("text=" + std::string(160, 'x') + "…\n"), std::string::npos) << note;
}

// One scenario is printed twice with only the set-up option changed, so a difference between the
// two diagrams comes from that option.
TEST(ScenarioOutput, MermaidCanLeaveOutTheWebViewsSetUp) {
  const std::string scenario = "open app\nwait 1s\npage post {\"type\":\"register\"}\nwait 1s\n";
  const auto full = diagram(scenario, true);
  const auto brief = diagram(scenario, false);
  for (const char* setUp : {"makeWebView", "setOpaque", "setBackgroundColor", "setTintColor",
                            "scrollView setBackgroundColor", "setNavigationDelegate",
                            "addScriptMessageHandler", "setAllowsBackForwardNavigationGestures"}) {
    // Asks the full diagram first. A misspelt name would be missing from both, and its absence
    // from the brief one would prove nothing.
    EXPECT_NE(lineWith(full, setUp), "") << setUp;
    EXPECT_EQ(lineWith(brief, setUp), "") << setUp;
  }
  // What the page and the app say to each other stays, and so does the rest of the launch.
  for (const char* kept : {"loadRequest", "didReceiveScriptMessage", "callAsyncJavaScript",
                           "setRootViewController", "makeProvider"}) {
    EXPECT_NE(lineWith(brief, kept), "") << kept;
  }
}

TEST(ScenarioOutput, MermaidEscapesWhatItCannotTake) {
  // One string holds the special characters together, which shows that they are replaced in a
  // single pass. If `#` were replaced after `;`, the `#` of `#59;` would be escaped again. The
  // line break becomes a space, because a statement must stay on one line.
  EXPECT_EQ(mermaidEscape("a;b#c<d>&\"e\"\nf"), "a#59;b#35;c#60;d#62;#38;#34;e#34; f");
  EXPECT_EQ(mermaidParticipant("call"), "calls");
  // An area of the trace and the participant that stands for it can have different names. Timer
  // lines have no participant of their own and are drawn at the system.
  EXPECT_EQ(mermaidParticipant("web"), "page");
  EXPECT_EQ(mermaidParticipant("timer"), "system");
}

}  // namespace
}  // namespace velto::sim::scenario
