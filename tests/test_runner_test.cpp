// The tool as a test runner for a suite of scenarios: a result line per file and a summary on
// standard error, a JUnit report for CI, and a result record ending each run's JSON lines.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <iostream>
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

TEST_F(Suite, EachFileHasAResultLineAndTheRunASummary) {
  const auto run = runCommandLine(files());
  EXPECT_EQ(run.status, 1);
  const auto a = run.err.find("PASS " + path("a.scenario") + "\n");
  const auto b = run.err.find("FAIL " + path("b.scenario") +
                              ": expectation not met: expect nothing-like-this at line 2\n");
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

TEST_F(Suite, OneFileHasNoSummary) {
  const auto run = runCommandLine({path("a.scenario")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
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
                      "errors=\"0\">\n"))
      << xml;
  EXPECT_TRUE(xml.ends_with("</testsuite>\n")) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"velto-vavo\" name=\"" + path("a.scenario") + "\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<testcase classname=\"velto-vavo\" name=\"" + path("b.scenario") +
                     "\">\n    <failure message=\"expectation not met: expect "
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
