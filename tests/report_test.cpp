// --report: the HTML pages of a batch, as the command line writes them and as a browser shows
// them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/Report.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::cli {
namespace {

namespace fs = std::filesystem;
using namespace velto::testing;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A batch of one scenario that passes and one whose page throws, which puts a ✗ line in its
// timeline and fails it.
struct Batch {
  TempFolder folder;
  std::string passing = (folder.path() / "fine.scenario").string();
  std::string failing = (folder.path() / "throws.scenario").string();
  Batch() {
    folder.write("fine.scenario", "open app\nwait 1s\nsay the <b>app</b> & its page\n");
    folder.write("throws.scenario", "open app\nwait 1s\npage run throw new Error('boom')\n");
  }
  CommandLine run(const fs::path& report) const {
    return runCommandLine({"--report", report.string(), failing});
  }
};

TEST(Report, TimelineLinesAreCutIntoTheirColumns) {
  struct Case {
    const char* line;
    ReportLine expected;
  };
  const Case cases[] = {
      {"00:00.000  call   →  setDelegate  delegate=set  queue=main",
       {"00:00.000", "call", "→", "setDelegate", "delegate=set  queue=main"}},
      {"00:01.500  web    •  page served  url=https://a.example/x",
       {"00:01.500", "web", "•", "page served", "url=https://a.example/x"}},
      {"00:00.000  ui     →  makeKeyAndVisible", {"00:00.000", "ui", "→", "makeKeyAndVisible", ""}},
      {"01:02.003  push   !!  push not reported as a call  within=0.000s",
       {"01:02.003", "push", "!!", "push not reported as a call", "within=0.000s"}},
  };
  for (const auto& c : cases) {
    const auto lines = reportLines(std::string("seed 1\n") + c.line + "\n");
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].time, c.expected.time) << c.line;
    EXPECT_EQ(lines[0].area, c.expected.area) << c.line;
    EXPECT_EQ(lines[0].arrow, c.expected.arrow) << c.line;
    EXPECT_EQ(lines[0].event, c.expected.event) << c.line;
    EXPECT_EQ(lines[0].fields, c.expected.fields) << c.line;
  }
  // A value's continuation belongs to the event before it; the seed line to none.
  const auto joined = reportLines("seed 7\n00:00.000  web    •  page console  text=\"a\n  b\"\n");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].fields, "text=\"a\n  b\"");
}

TEST(Report, StemsNameTheScenarioFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"flows/a.scenario", "a"},
      {"b.scenario", "b"},
      {"c.flow", "c.flow"},
      {"demo.scenario", "demo"},
  };
  for (const auto& [path, stem] : cases) {
    EXPECT_EQ(reportStem(path), stem) << path;
  }
}

TEST(Report, EachScenarioOfARunHasANameOfItsOwn) {
  struct Case {
    std::vector<std::string> scenarios;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      // Distinct stems keep them, as a single scenario does.
      {{"flows/a.scenario", "b.scenario", "c.flow"}, {"a", "b", "c.flow"}},
      {{"a/x.scenario", "b/x.scenario", "c/x.scenario"}, {"x", "x-2", "x-3"}},
      // A name made for a second x is never the stem of another file of the run.
      {{"a/x.scenario", "b/x.scenario", "x-2.scenario"}, {"x", "x-3", "x-2"}},
      {{"x-2.scenario", "a/x.scenario", "b/x.scenario"}, {"x-2", "x", "x-3"}},
      {{"a/index.scenario", "b/index.scenario"}, {"index", "index-2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runNames(c.scenarios), c.names) << c.scenarios.front();
  }
}

TEST(Report, TheDiagramDrawsEachCallFromTheAppAndEachAnswerToIt) {
  // The participants from the left: push service, call screen, app, page, system.
  const auto lines = reportLines(
      "00:00.000  push   →  setDelegate\n"
      "00:00.100  push   ←  didUpdatePushCredentials  token=1\n"
      "00:00.200  web    →  loadRequest  url=x\n"
      "00:00.300  push   !!  push not reported  within=0s\n");
  const auto svg = reportSequenceSvg(lines);
  const std::regex arrow(
      R"re(<line x1="(\d+)" y1="\d+" x2="(\d+)" y2="\d+" stroke="#\w+" marker-end)re");
  std::vector<std::pair<int, int>> arrows;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), arrow); it != std::sregex_iterator();
       ++it) {
    arrows.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  ASSERT_EQ(arrows.size(), 3u) << svg;
  EXPECT_GT(arrows[0].first, arrows[0].second) << "app → push points left";
  EXPECT_LT(arrows[1].first, arrows[1].second) << "push ← answers the app, to the right";
  EXPECT_LT(arrows[2].first, arrows[2].second) << "app → page points right";
  EXPECT_EQ(arrows[0].first, arrows[2].first) << "both calls leave the app's lifeline";
  EXPECT_NE(svg.find("fill=\"#cf222e\" font-weight=\"600\">!! push not reported"),
            std::string::npos)
      << svg;
}

TEST(Report, TheIndexAndEachScenarioPageHoldTheRun) {
  Batch batch;
  const auto report = batch.folder.path() / "report";
  const auto played = runCommandLine({"--report", report.string(), batch.passing, batch.failing});
  EXPECT_EQ(played.status, 1) << played.err;
  EXPECT_EQ(namesIn(report), (std::vector<std::string>{"fine.html", "index.html", "throws.html"}));
  const auto index = readAll(report / "index.html");
  // Each scenario with its result, the failed one unfolded with why.
  EXPECT_NE(index.find("<details class=\"scenario passed\">"), std::string::npos) << index;
  EXPECT_NE(index.find("<details class=\"scenario failed\" open>"), std::string::npos) << index;
  EXPECT_NE(index.find("Error: boom"), std::string::npos) << index;
  EXPECT_NE(index.find("href=\"throws.html\""), std::string::npos) << index;
  // The failed page: its ✗ line highlighted, every line filterable by area, the diagram drawn.
  const auto failed = readAll(report / "throws.html");
  EXPECT_NE(failed.find("<tr class=\"failure\" data-area=\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("<input type=\"checkbox\" value=\"web\" checked>"), std::string::npos);
  EXPECT_NE(failed.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(failed.find("<span class=\"time\">· seed 1</span>"), std::string::npos) << failed;
  // What the scenario wrote is text on the page, never markup.
  const auto fine = readAll(report / "fine.html");
  EXPECT_NE(fine.find("the &lt;b&gt;app&lt;/b&gt; &amp; its page"), std::string::npos) << fine;
  EXPECT_EQ(fine.find("<b>app</b>"), std::string::npos);
  // Nothing of the writing is left beside it.
  EXPECT_EQ(namesIn(batch.folder.path()),
            (std::vector<std::string>{"fine.scenario", "pages", "report", "throws.scenario"}));
}

TEST(Report, AFolderThatHoldsFilesIsRefusedBeforeAnythingPlays) {
  Batch batch;
  const auto full = batch.folder.path() / "full";
  fs::create_directories(full);
  std::ofstream(full / "notes.txt") << "mine\n";
  const auto file = batch.folder.path() / "a-file";
  std::ofstream(file) << "mine\n";
  const std::pair<fs::path, const char*> cases[] = {
      {full, "the folder holds other files; give a new or empty folder"},
      {file, "a file is there; give a new or empty folder"},
  };
  for (const auto& [where, why] : cases) {
    const auto run = batch.run(where);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "velto-vavo: --report " + where.string() + ": " + why + "\n");
    EXPECT_EQ(run.out, "") << "nothing plays";
  }
  EXPECT_EQ(namesIn(full), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(readAll(file), "mine\n");
  // An empty folder takes the report.
  const auto empty = batch.folder.path() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(batch.run(empty).status, 1);
  EXPECT_TRUE(fs::is_regular_file(empty / "index.html"));
  // A report that --watch replaces is replaced only while it holds nothing but its pages.
  const std::vector<ReportEntry> entries{
      {"a.scenario", ReportEntry::Kind::passed, "", 0, 0, "seed 1\n"}};
  EXPECT_TRUE(writeReport(empty.string(), entries, std::nullopt, true));
  EXPECT_EQ(namesIn(empty), (std::vector<std::string>{"a.html", "index.html"}));
  std::ofstream(empty / "notes.txt") << "mine\n";
  EXPECT_FALSE(writeReport(empty.string(), entries, std::nullopt, true));
  EXPECT_EQ(readAll(empty / "notes.txt"), "mine\n");
}

TEST(Report, AFileThatCannotRunIsReportedAndTheOthersNotPlayed) {
  Batch batch;
  batch.folder.write("typo.scenario", "open app\nwiat 1s\n");
  const auto report = batch.folder.path() / "report";
  const auto run = runCommandLine({"--report", report.string(), batch.passing,
                                   (batch.folder.path() / "typo.scenario").string()});
  EXPECT_EQ(run.status, 2) << run.err;
  const auto index = readAll(report / "index.html");
  EXPECT_NE(index.find("<span class=\"badge failed\">cannot run</span><span "
                       "class=\"name\">" +
                       (batch.folder.path() / "typo.scenario").string()),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("unknown command &#39;wiat&#39;"), std::string::npos) << index;
  EXPECT_NE(index.find("<span class=\"badge skipped\">not played</span><span "
                       "class=\"name\">" +
                       batch.passing),
            std::string::npos)
      << index;
}

TEST(Report, ScenariosOfTheSameStemOrNamedIndexGetPagesOfTheirOwn) {
  TempFolder folder;
  const std::vector<ReportEntry> entries{
      {"a/flow.scenario", ReportEntry::Kind::passed, "", 0, 0, "seed 1\n"},
      {"b/flow.scenario", ReportEntry::Kind::passed, "", 0, 0, "seed 1\n"},
      {"index.scenario", ReportEntry::Kind::passed, "", 0, 0, "seed 1\n"}};
  const auto report = folder.path() / "report";
  ASSERT_TRUE(writeReport(report.string(), entries, std::nullopt));
  EXPECT_EQ(namesIn(report),
            (std::vector<std::string>{"flow-2.html", "flow.html", "index-2.html", "index.html"}));
  const auto index = readAll(report / "index.html");
  EXPECT_NE(index.find("<title>Velto Vavo: 3 passed, 0 failed</title>"), std::string::npos);
  EXPECT_NE(index.find("href=\"index-2.html\""), std::string::npos) << index;
  EXPECT_NE(readAll(report / "flow-2.html").find("<h1>b/flow.scenario</h1>"), std::string::npos);
}

TEST(Report, TheArtifactsThereAreLinkedAndTheScreenshotShown) {
  TempFolder folder;
  const auto artifacts = folder.path() / "artifacts";
  fs::create_directories(artifacts);
  std::ofstream(artifacts / "broken.png") << "png";
  std::ofstream(artifacts / "broken.console.txt") << "console";
  std::vector<ReportEntry> entries{{"flows/broken.scenario", ReportEntry::Kind::failed, "broken\n",
                                    1, 0.5, "seed 1\n00:00.000  web    ✗  page threw  text=x\n"},
                                   {"fine.scenario", ReportEntry::Kind::passed, "", 1, 0.1,
                                    "seed 1\n00:00.000  system •  user opens the app\n"}};
  const auto report = folder.path() / "report";
  ASSERT_TRUE(writeReport(report.string(), entries, artifacts.string()));
  const auto broken = readAll(report / "broken.html");
  EXPECT_NE(broken.find("<img src=\"../artifacts/broken.png\""), std::string::npos) << broken;
  EXPECT_NE(broken.find("<a href=\"../artifacts/broken.console.txt\">"), std::string::npos);
  EXPECT_EQ(broken.find("broken.dom.html"), std::string::npos) << "linked though not there";
  EXPECT_EQ(readAll(report / "fine.html").find("Artifacts"), std::string::npos);
}

// The browser on PATH that can print what it rendered; empty when there is none.
std::string browser() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const auto found = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(found.c_str()) == 0) {
      return name;
    }
  }
  return {};
}

// What the browser rendered of `page`: its document after its scripts ran.
std::string renderedDom(const std::string& program, const fs::path& page) {
  const auto command = program +
                       " --headless --no-sandbox --disable-gpu --no-first-run "
                       "--user-data-dir=" +
                       (page.parent_path().parent_path() / "browser").string() +
                       " --dump-dom 'file://" + page.string() + "' 2>/dev/null";
  std::string dom;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
      dom.append(buffer, read);
    }
    ::pclose(out);
  }
  return dom;
}

TEST(Report, ABrowserOpensItFromTheFilesAndShowsTheFailedTimeline) {
  const auto program = browser();
  if (program.empty()) {
    GTEST_SKIP() << "no Chromium on PATH to open the report (scripts/install-deps installs it)";
  }
  Batch batch;
  const auto report = batch.folder.path() / "report";
  const auto artifacts = batch.folder.path() / "artifacts";
  fs::create_directories(artifacts);
  std::ofstream(artifacts / "throws.png") << "png";
  ASSERT_EQ(batch.run(report).status, 1);
  const auto index = renderedDom(program, fs::absolute(report / "index.html"));
  EXPECT_NE(index.find("<span class=\"badge failed\">failed</span>"), std::string::npos) << index;
  EXPECT_NE(index.find("throws.scenario"), std::string::npos) << index;
  // The failed scenario's timeline, as the browser holds it: its lines, the ✗ one highlighted.
  const auto timeline = readAll(report / "throws.html");
  const auto dom = renderedDom(program, fs::absolute(report / "throws.html"));
  EXPECT_NE(dom.find("<tr class=\"failure\""), std::string::npos) << dom;
  // Every event of the written page is in the rendered one.
  const std::regex row(R"(<td class="event">[^<]*</td>)");
  std::size_t shown = 0;
  for (auto it = std::sregex_iterator(timeline.begin(), timeline.end(), row);
       it != std::sregex_iterator(); ++it) {
    EXPECT_NE(dom.find(it->str()), std::string::npos) << it->str();
    ++shown;
  }
  EXPECT_GT(shown, 10u) << timeline;
  EXPECT_NE(dom.find("Error: boom"), std::string::npos) << dom;
  // Its filters work in the browser: a box unticked hides that area's lines and only those, a
  // button on the index shows only the passed scenarios, hiding the failed one.
  auto probe = [&](const std::string& page, const std::string& script) {
    const auto copy = report / ("probe-" + page);
    std::ofstream(copy) << readAll(report / page) << "<script>" << script << "</script>\n";
    return renderedDom(program, fs::absolute(copy));
  };
  const auto filtered = probe("throws.html",
                              "var box = document.querySelector('.areas input[value=\"web\"]');"
                              "box.checked = false; box.dispatchEvent(new Event('change'));");
  const std::regex web(R"re(<tr class="\w+" data-area="web"( hidden="")?>)re");
  std::size_t webRows = 0;
  for (auto it = std::sregex_iterator(filtered.begin(), filtered.end(), web);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE((*it)[1].matched) << it->str();
    ++webRows;
  }
  EXPECT_GT(webRows, 0u) << filtered;
  EXPECT_NE(filtered.find("data-area=\"system\">"), std::string::npos) << filtered;
  EXPECT_EQ(filtered.find("data-area=\"system\" hidden"), std::string::npos) << filtered;
  const auto onlyPassed =
      probe("index.html", "document.querySelector('button[data-show=\"passed\"]').click();");
  EXPECT_NE(onlyPassed.find("<details class=\"scenario failed\" open=\"\" hidden=\"\">"),
            std::string::npos)
      << onlyPassed;
  // And its screenshot, once --artifacts holds one.
  std::vector<ReportEntry> entries{{"throws.scenario", ReportEntry::Kind::failed, "x\n", 1, 0.1,
                                    "seed 1\n00:00.000  web    ✗  page never loaded\n"}};
  const auto second = batch.folder.path() / "second";
  ASSERT_TRUE(writeReport(second.string(), entries, artifacts.string()));
  const auto withShot = renderedDom(program, fs::absolute(second / "throws.html"));
  EXPECT_NE(withShot.find("<img src=\"../artifacts/throws.png\""), std::string::npos) << withShot;
}

}  // namespace
}  // namespace velto::sim::cli
