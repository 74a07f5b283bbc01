// The tool as a test runner for a suite of scenarios: a result line per file and a summary on
// standard error, a JUnit report for CI, and a result record ending each run's JSON lines.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "support/CommandLine.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text as the report escapes it.
std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A suite of three: one passes, one breaks an expectation on its second line, one quotes markup
// in the text it did not find.
class Suite : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("a.scenario", "open app\n");
    folder.write("b.scenario", "open app\nexpect nothing-like-this\n");
    folder.write("c.scenario", "wait 1s\nexpect <b>&\"x\"\n");
  }
  std::string path(const char* name) const { return (folder.path() / name).string(); }
  std::vector<std::string> files() const {
    return {path("a.scenario"), path("b.scenario"), path("c.scenario")};
  }

  TempFolder folder;
};

// "(N lines, T s)" ends each result line; T varies with the machine.
const std::regex kSize(R"( \(\d+ lines?, \d+\.\d s\)$)");

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

TEST_F(Suite, EachFileHasAResultLineAndTheRunASummary) {
  const auto run = runCommandLine(files());
  EXPECT_EQ(run.status, 1);
  const auto a = run.err.find("PASS " + path("a.scenario") + " (");
  const auto b = run.err.find("FAIL " + path("b.scenario") +
                              ": expectation not met: expect nothing-like-this at line 2 (");
  const auto c = run.err.find("FAIL " + path("c.scenario") + ": ");
  ASSERT_NE(a, std::string::npos) << run.err;
  ASSERT_NE(b, std::string::npos) << run.err;
  ASSERT_NE(c, std::string::npos) << run.err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(run.err.ends_with("\n1 passed, 2 failed\n")) << run.err;
  // The timeline on standard output carries none of it.
  EXPECT_EQ(run.out.find("PASS"), std::string::npos);
  EXPECT_EQ(run.out.find("passed"), std::string::npos);
}

TEST_F(Suite, EveryResultLineSaysHowLongTheTimelineIsAndTheRunTook) {
  const auto run = runCommandLine(files());
  const auto results = linesStarting(run.err, "PASS ");
  auto failed = linesStarting(run.err, "FAIL ");
  ASSERT_EQ(results.size(), 1u) << run.err;
  ASSERT_EQ(failed.size(), 2u) << run.err;
  failed.push_back(results.front());
  for (const auto& line : failed) {
    EXPECT_TRUE(std::regex_search(line, kSize)) << line;
  }
  // a's timeline: the seed line left out, as many lines as it printed.
  const auto alone = runCommandLine({path("a.scenario")});
  const auto printed =
      static_cast<std::size_t>(std::count(alone.out.begin(), alone.out.end(), '\n'));
  EXPECT_NE(alone.err.find(fmt::format("({} lines, ", printed - 1)), std::string::npos)
      << alone.err;
}

// One file, the demo too, ends with its verdict alone: no summary.
TEST_F(Suite, OneFileEndsWithItsVerdictLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string verdict;  // the start of the whole of standard error's last line
  };
  const std::vector<Case> cases{
      {{path("a.scenario")}, 0, "PASS " + path("a.scenario") + " ("},
      {{}, 0, "PASS demo.scenario ("},
      {{path("b.scenario")},
       1,
       "FAIL " + path("b.scenario") +
           ": expectation not met: expect nothing-like-this at line 2 ("},
  };
  for (const auto& c : cases) {
    const auto run = runCommandLine(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
    const auto body = run.err.substr(0, run.err.size() - 1);
    const auto last = body.substr(body.rfind('\n') + 1);
    EXPECT_TRUE(last.starts_with(c.verdict)) << run.err;
    EXPECT_TRUE(std::regex_search(last, kSize)) << last;
    EXPECT_EQ(linesStarting(run.err, "PASS ").size() + linesStarting(run.err, "FAIL ").size(), 1u)
        << run.err;
    EXPECT_EQ(run.err.find("passed, "), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("PASS "), std::string::npos);
  }
}

TEST_F(Suite, JunitHoldsOneTestcaseAFileWithEscapedFailures) {
  const auto report = folder.path() / "report.xml";
  auto args = files();
  args.insert(args.begin(), {"--junit", report.string()});
  const auto run = runCommandLine(args);
  EXPECT_EQ(run.status, 1);
  const auto xml = readText(report);
  EXPECT_TRUE(
      xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<testsuite name=\"velto-vavo\" tests=\"3\" failures=\"2\" "
                      "errors=\"0\" skipped=\"0\" time=\""))
      << xml;
  EXPECT_TRUE(xml.ends_with("</testsuite>\n")) << xml;
  // Each testcase has its time on the wall clock, and its timeline as its output.
  const std::regex testcase(
      "<testcase classname=\"velto-vavo\" name=\"" + path("a.scenario") +
      "\" time=\"\\d+\\.\\d{3}\">\\n    <system-out>seed 1\\n00:00.000  system "
      "•  user opens the app\\n");
  EXPECT_TRUE(std::regex_search(xml, testcase)) << xml;
  EXPECT_TRUE(std::regex_search(xml, std::regex("<testsuite [^>]* time=\"\\d+\\.\\d{3}\">")))
      << xml;
  EXPECT_NE(xml.find("\" time=\""), std::string::npos);
  EXPECT_NE(
      xml.find("<testcase classname=\"velto-vavo\" name=\"" + path("b.scenario") + "\" time=\""),
      std::string::npos);
  EXPECT_NE(xml.find("\">\n    <failure message=\"expectation not met: expect "
                     "nothing-like-this at line 2\">" +
                     path("b.scenario") + ":2: expectation not met"),
            std::string::npos)
      << xml;
  // The markup of c's expectation is text in the message and in the body, never a tag.
  EXPECT_NE(xml.find("message=\"expectation not met: expect &lt;b&gt;&amp;&quot;x&quot; at "
                     "line 2\""),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("<b>"), std::string::npos) << xml;
  auto count = [&xml](const std::string& tag) {
    std::size_t n = 0;
    for (auto at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("<testcase "), 3u);
  EXPECT_EQ(count("<failure "), 2u);
  EXPECT_EQ(count("</failure>"), 2u);
  EXPECT_EQ(count("<system-out>"), 3u);
  EXPECT_EQ(count("</testcase>"), 3u);
}

// A file that cannot run (it cannot be read, or does not parse) still gets its report: that file
// is an error, the others were not played; the exit status stays 2 and nothing plays.
TEST_F(Suite, JunitNamesAFileThatCannotRunAndTheOthersAsNotPlayed) {
  folder.write("bad.scenario", "open app\nexpect withn 5s x\nfly away\n");
  const auto report = folder.path() / "report.xml";
  const auto run = runCommandLine({"--junit", report.string(), path("a.scenario"),
                                   path("bad.scenario"), path("none.scenario")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const auto xml = readText(report);
  EXPECT_NE(xml.find("tests=\"3\" failures=\"0\" errors=\"2\" skipped=\"1\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("name=\"" + path("a.scenario") +
                     "\" time=\"0.000\">\n    <skipped message=\"not played: another file cannot "
                     "run\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(
      xml.find("name=\"" + path("bad.scenario") + "\" time=\"0.000\">\n    <error message=\""),
      std::string::npos)
      << xml;
  // The first error is the message; a misspelt form is an error of its line, not a text.
  EXPECT_NE(xml.find("did you mean &apos;expect within&apos;? (for a text that starts with it, "
                     "quote the text) at line 2\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("bad.scenario:3: unknown command"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<error message=\"cannot read " + path("none.scenario") +
                     ": no such file or directory\">"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("<system-out>"), std::string::npos) << xml;
  // No half-written report is left beside it.
  EXPECT_FALSE(std::filesystem::exists(report.string() + ".part"));
}

// A run that cannot start at all (here the real engine's module, which is not beside the test)
// still writes its report: each file is an error saying why.
TEST_F(Suite, JunitSaysWhyARunCouldNotStart) {
  const auto report = folder.path() / "report.xml";
  const auto run = runCommandLine(
      {"--engine", "webkit", "--junit", report.string(), path("a.scenario"), path("b.scenario")});
  ASSERT_EQ(run.status, 2);
  ASSERT_TRUE(run.err.starts_with("velto-vavo: --engine webkit: cannot load the real engine"))
      << run.err;
  const auto xml = readText(report);
  EXPECT_NE(xml.find("tests=\"2\" failures=\"0\" errors=\"2\""), std::string::npos) << xml;
  const auto why = xmlText(run.err.substr(std::string("velto-vavo: ").size(),
                                          run.err.size() - std::string("velto-vavo: ").size() - 1));
  EXPECT_NE(xml.find("name=\"" + path("b.scenario") + "\" time=\"0.000\">\n    <error message=\"" +
                     why + "\">"),
            std::string::npos)
      << xml;
}

// --shard I/N plays the I-th of every N files; its mistakes are one line, exit 2.
TEST_F(Suite, ShardsPlayEveryNthFile) {
  struct Case {
    std::string shard;
    std::vector<std::string> played;
  };
  const std::vector<Case> cases{
      {"1/1", {"a", "b", "c"}}, {"1/2", {"a", "c"}}, {"2/2", {"b"}},
      {"3/3", {"c"}},           {"2/3", {"b"}},      {"4/5", {}},
  };
  for (const auto& c : cases) {
    auto args = files();
    args.insert(args.begin(), {"--shard", c.shard});
    const auto run = runCommandLine(args);
    std::vector<std::string> played;
    for (const auto* name : {"a", "b", "c"}) {
      if (run.err.find(path((std::string(name) + ".scenario").c_str()) + " (") !=
              std::string::npos ||
          run.err.find(path((std::string(name) + ".scenario").c_str()) + ": ") !=
              std::string::npos) {
        played.push_back(name);
      }
    }
    EXPECT_EQ(played, c.played) << c.shard << "\n" << run.err;
    if (c.played.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "velto-vavo: --shard 4/5: no file falls to this shard (3 in all)\n");
    }
  }
  for (const auto* bad : {"0/2", "3/2", "1/0", "2", "a/b", "1/2/3", "-1/2", "/2", "1/"}) {
    auto args = files();
    args.insert(args.begin(), {"--shard", bad});
    const auto run = runCommandLine(args);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_EQ(run.err, "velto-vavo: --shard: '" + std::string(bad) +
                           "' is not I/N with 1 ≤ I ≤ N, such as 2/3 (the second of three shards) "
                           "(see --help)\n")
        << bad;
  }
  const auto demo = runCommandLine({"--shard", "1/2"});
  EXPECT_EQ(demo.status, 2);
  EXPECT_EQ(demo.out, "");
}

TEST_F(Suite, AJunitFileThatCannotBeWrittenIsAnError) {
  const auto run =
      runCommandLine({"--junit", (folder.path() / "no" / "r.xml").string(), path("a.scenario")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
}

TEST_F(Suite, JsonLinesEndEachRunWithItsResult) {
  auto args = files();
  args.insert(args.begin(), {"--format", "jsonl"});
  const auto run = runCommandLine(args);
  std::vector<boost::json::value> records;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto value = boost::json::parse(line);
    if (value.as_object().contains("result")) {
      records.push_back(value);
    }
  }
  ASSERT_EQ(records.size(), 3u) << run.out;
  const char* const expected[] = {"pass", "fail", "fail"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& record = records[i].as_object();
    EXPECT_EQ(record.at("result").as_string(), expected[i]);
    EXPECT_EQ(record.at("scenario").as_string(), files()[i]);
    EXPECT_EQ(record.at("errors").as_int64(), i == 0 ? 0 : 1);
  }
  // Each run's record is its last line, before the next run's header.
  EXPECT_TRUE(run.out.ends_with("\"errors\":1}\n")) << run.out;
  EXPECT_NE(run.out.find("\"errors\":0}\n{\"scenario\":"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace velto::sim::scenario
