// Plays golden scenarios on the real engine and compares what the app did there with the golden
// timeline of the simulated engine: the app's own calls and callbacks (the call, push and ui
// areas, the web view calls and callbacks, and the messages the page posted) must come in the
// same order with the same values, except where a row of docs/bridge.md's table of engine
// differences says why.
//
//   velto-engine-compare VELTO_VAVO WORK_DIR JOBS KNOWN_DIFFERENCES SCENARIO...
//
// Each scenario plays in a process of its own, JOBS at a time, as the real engine runs on the wall
// clock. Its plain `expect` lines are left out of the copy played there: they check the simulated
// engine's exact timing, which the golden timeline already holds; `expect within` stays, since it
// is how a scenario waits for the page. A scenario that uses a command the real engine does not
// have is not played and is reported as such, naming each of those lines. A golden listed in
// KNOWN_DIFFERENCES (`NAME: why`) may differ; it is reported with its differences and its reason.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Commands that only the simulated engine has, with why, as docs/bridge.md's table says.
struct SimulatedOnly {
  std::string command;
  std::string why;
};
// None now: the real engine serves the scripted page as a stand-in page of its own.
const std::vector<SimulatedOnly> kSimulatedOnly = {};

// Commands the real engine plays as nothing but a line saying so: the scenario still runs, and
// the comparison names them.
struct NotOnWebKit {
  std::regex line;
  std::string why;
};
const std::vector<NotOnWebKit>& notOnWebKit() {
  static const std::vector<NotOnWebKit> commands = {
      {std::regex(R"(^tap link \S+ subframe$)"), "the view cannot address a frame"},
  };
  return commands;
}

// A difference the table of engine differences names: values rewritten alike on both sides
// before they are compared, under the row's name.
struct Explained {
  std::regex pattern;
  std::string replacement;
  std::string row;
};
const std::vector<Explained>& explained() {
  static const std::vector<Explained> rules = {
      // Times since 1970 in milliseconds (a push's or a ring's `expires`, as JSON text or number).
      {std::regex(R"(\b1[0-9]{12}(\.[0-9]+)?\b)"), "<epoch ms>", "the clock"},
      // When the call screen ended a call, on the run's clock.
      {std::regex(R"(endedAt=[0-9]+:[0-9]{2}\.[0-9]{3})"), "endedAt=<time>", "the clock"},
      // The web view says which engine it is.
      {std::regex("  engine=webkit"), "", "the engine's name"},
  };
  return rules;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A timeline line: `MM:SS.mmm  area   →  event  fields`.
const std::regex kTraceLine(R"(^[0-9]+:[0-9]{2}\.[0-9]{3}  (\S+) +(→|←|•|!!|✗) +(.*)$)");

// The app-facing lines of a text timeline, without their times, with the explained differences
// rewritten, in two streams: the phone's side (call, push, ui) and the page's (web). Each keeps
// its order; how the two interleave follows when the page gets its work done, which on WebKit is
// the wall clock's affair. `rows` collects the rows that rewrote something.
struct AppLines {
  std::vector<std::string> phone;
  std::vector<std::string> page;
  std::vector<std::string> both;  // in the timeline's order
};

AppLines appFacing(const std::string& timeline, std::vector<std::string>& rows) {
  AppLines out;
  std::smatch match;
  for (const auto& line : lines(timeline)) {
    if (!std::regex_match(line, match, kTraceLine)) {
      continue;
    }
    const std::string area = match[1];
    const std::string direction = match[2];
    std::string rest = match[3];
    const bool call = direction == "→" || direction == "←";
    const bool phone = (area == "call" || area == "push" || area == "ui") && call;
    const bool page = area == "web" && (call || rest.starts_with("page posts message"));
    if (!phone && !page) {
      continue;
    }
    for (const auto& rule : explained()) {
      std::string rewritten = std::regex_replace(rest, rule.pattern, rule.replacement);
      if (rewritten != rest && std::find(rows.begin(), rows.end(), rule.row) == rows.end()) {
        rows.push_back(rule.row);
      }
      rest = std::move(rewritten);
    }
    std::string kept = area + "  " + direction + "  " + rest;
    (phone ? out.phone : out.page).push_back(kept);
    out.both.push_back(std::move(kept));
  }
  return out;
}

// The first difference of two streams, a few lines of each side, or nothing when they are equal.
std::string firstDifference(const std::string& stream, const std::vector<std::string>& expected,
                            const std::vector<std::string>& actual) {
  if (expected == actual) {
    return "";
  }
  std::size_t first = 0;
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) {
    ++first;
  }
  std::string detail = "  " + stream + ": " + std::to_string(expected.size()) +
                       " lines on the simulated engine, " + std::to_string(actual.size()) +
                       " on WebKit; the first difference, at line " + std::to_string(first + 1) +
                       " (- simulated, + WebKit):\n";
  for (std::size_t i = first; i < std::min(expected.size(), first + 3); ++i) {
    detail += "    - " + expected[i] + "\n";
  }
  for (std::size_t i = first; i < std::min(actual.size(), first + 3); ++i) {
    detail += "    + " + actual[i] + "\n";
  }
  return detail;
}

// Goldens known to differ on WebKit, each with why (`NAME: why`, one a line, `#` comments):
// they are reported with their differences but do not fail the comparison.
std::vector<std::pair<std::string, std::string>> known(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines(readFile(file))) {
    const auto colon = line.find(':');
    if (line.starts_with("#") || colon == std::string::npos) {
      continue;
    }
    out.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return out;
}

struct Outcome {
  std::string name;
  std::string verdict;  // same, differs, cannot run
  std::string detail;
  bool failed = false;
  bool runFailed = false;  // the run on WebKit broke a rule or failed: no listing excuses it
};

// Runs a command line through the shell, its output to files; returns its exit status.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

Outcome compare(const fs::path& velto, const fs::path& work, const fs::path& scenario) {
  Outcome outcome{scenario.stem().string(), "", "", false, false};
  const std::string text = readFile(scenario);
  const auto scenarioLines = lines(text);
  std::string cannot;
  for (std::size_t i = 0; i < scenarioLines.size(); ++i) {
    const std::string line = trimmed(scenarioLines[i]);
    for (const auto& only : kSimulatedOnly) {
      if (line == only.command || line.starts_with(only.command + " ")) {
        cannot += "  line " + std::to_string(i + 1) + ": `" + line + "`: " + only.why + "\n";
      }
    }
  }
  std::string skipped;
  for (std::size_t i = 0; i < scenarioLines.size(); ++i) {
    const std::string line = trimmed(scenarioLines[i]);
    for (const auto& command : notOnWebKit()) {
      if (std::regex_match(line, command.line)) {
        skipped += "  line " + std::to_string(i + 1) + ": `" + line +
                   "`: not on the real engine, played as a line saying so: " + command.why + "\n";
      }
    }
  }
  if (!cannot.empty()) {
    outcome.verdict = "cannot run on WebKit";
    outcome.detail = cannot;
    return outcome;
  }
  // The copy played: beside the scenarios' pages, so that its page lines name them as written,
  // and with no golden timeline beside it.
  std::string played;
  for (const auto& line : scenarioLines) {
    const std::string command = trimmed(line);
    const bool timing = command.starts_with("expect ") && !command.starts_with("expect within ");
    played += (timing ? "# (left out) " : "") + line + "\n";
  }
  const fs::path copy = work / (outcome.name + ".scenario");
  std::ofstream(copy, std::ios::binary) << played;
  const fs::path out = work / (outcome.name + ".webkit.trace");
  const fs::path err = work / (outcome.name + ".webkit.err");
  const int status =
      run(quoted(velto.string()) + " --engine webkit --timeout 600 " + quoted(copy.string()) +
          " >" + quoted(out.string()) + " 2>" + quoted(err.string()));
  std::vector<std::string> rows;
  const auto expected = appFacing(readFile(fs::path(scenario).replace_extension(".trace")), rows);
  const auto actual = appFacing(readFile(out), rows);
  if (expected.phone == actual.phone && expected.page == actual.page &&
      expected.both != actual.both) {
    rows.push_back("the clock (the phone's and the page's lines interleave differently)");
  }
  std::string because;
  for (const auto& row : rows) {
    because += (because.empty() ? "" : "; ") + row;
  }
  const std::string difference = firstDifference("the phone's side", expected.phone, actual.phone) +
                                 firstDifference("the page's side", expected.page, actual.page);
  const std::string counts = std::to_string(expected.both.size()) + " app lines";
  if (difference.empty() && status == 0) {
    outcome.verdict = "same";
    outcome.detail = skipped + "  " + counts +
                     (because.empty() ? "" : "; explained by the rows: " + because) + "\n";
    return outcome;
  }
  outcome.verdict = "differs";
  outcome.failed = true;
  outcome.detail = skipped + difference;
  if (status != 0) {
    outcome.runFailed = true;
    outcome.detail += "  the run on WebKit did not pass (exit status " + std::to_string(status) +
                      "):\n" + readFile(err);
  }
  outcome.detail += "  WebKit's timeline: " + out.string() + "\n";
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr
        << "usage: velto-engine-compare VELTO_VAVO WORK_DIR JOBS KNOWN_DIFFERENCES SCENARIO...\n";
    return 2;
  }
  const fs::path velto = argv[1];
  const fs::path work = argv[2];
  const int jobs = std::max(1, std::atoi(argv[3]));
  const auto knownDifferences = known(argv[4]);
  std::vector<fs::path> scenarios(argv + 5, argv + argc);
  std::sort(scenarios.begin(), scenarios.end());
  fs::create_directories(work);
  // The scenarios' pages, under the name they give them.
  const fs::path pages = work / "pages";
  std::error_code ignored;
  fs::remove(pages, ignored);
  fs::create_directory_symlink(fs::absolute(scenarios.front()).parent_path() / "pages", pages);

  std::vector<Outcome> outcomes(scenarios.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < scenarios.size(); i = next++) {
        outcomes[i] = compare(velto, work, scenarios[i]);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  for (auto& outcome : outcomes) {
    for (const auto& [name, why] : knownDifferences) {
      if (name != outcome.name) {
        continue;
      }
      if (outcome.verdict == "differs" && !outcome.runFailed) {
        outcome.verdict = "differs, known: " + why;
        outcome.failed = false;
      } else if (outcome.verdict == "same") {
        // The wall clock's races do not lose every time: said, not failed.
        outcome.verdict = "same this time, though listed as differing: " + why;
      }
    }
  }
  int failed = 0;
  std::cout << "golden scenarios on WebKit against their simulated timelines:\n";
  for (const auto& outcome : outcomes) {
    std::cout << outcome.name << ": " << outcome.verdict << "\n" << outcome.detail;
    failed += outcome.failed ? 1 : 0;
  }
  const auto count = [&](const std::string& verdict) {
    return std::count_if(outcomes.begin(), outcomes.end(),
                         [&](const Outcome& o) { return o.verdict.starts_with(verdict); });
  };
  std::cout << count("same") << " same, " << count("differs") << " differ, "
            << count("cannot run on WebKit") << " cannot run on WebKit\n";
  return failed == 0 ? 0 : 1;
}
