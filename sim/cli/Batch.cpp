#include "sim/cli/Batch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "sim/cli/Artifacts.h"
#include "sim/cli/Files.h"
#include "sim/cli/Report.h"
#include "sim/cli/Watch.h"
#include "sim/kernel/AppPack.h"

namespace velto::sim::cli {

namespace sc = velto::sim::scenario;

namespace {

struct Entry {
  std::string path;
  std::string name;  // in the run's files: the report's page, the artifacts (runNames)
  sc::Script script;
  std::optional<std::string> golden;  // where its golden trace is, if it may have one
  std::string problem;                // why it cannot run, as printed; empty when it can
};

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// NAME.scenario's golden file is NAME.trace beside it.
std::optional<std::string> goldenPath(const std::string& scenario) {
  constexpr std::string_view kExtension = ".scenario";
  if (!endsWith(scenario, kExtension)) {
    return std::nullopt;
  }
  return scenario.substr(0, scenario.size() - kExtension.size()) + ".trace";
}

// Reads and parses every file (of the shard) before any plays, so that a typo never costs a
// half-run. A file that cannot be read or parsed keeps its errors (printed as they are found).
// `names`: each file's name in the run's files.
std::vector<Entry> load(const Options& options, const std::vector<std::string>& names) {
  const auto& app = options.run.app;
  std::vector<Entry> entries;
  auto add = [&](const std::string& path, std::string_view text) {
    auto parsed = sc::parse(text, path, app);
    Entry entry{path, names.at(entries.size()), {}, goldenPath(path), {}};
    for (const auto& error : parsed.errors) {
      entry.problem += error.text() + "\n";
    }
    for (const auto& conflict :
         sc::declarationConflicts(parsed.script, options.given, options.update)) {
      entry.problem += conflict + "\n";
    }
    if (!parsed.ok() && entry.problem.empty()) {
      entry.problem = path + ": does not parse\n";
    }
    std::cerr << entry.problem;
    entry.script = std::move(parsed.script);
    entries.push_back(std::move(entry));
  };
  if (options.files.empty()) {
    add("demo.scenario", options.run.pack != nullptr ? options.run.pack->demoScenario : "");
    entries.back().golden.reset();
  }
  for (const auto& path : options.files) {
    std::string problem;
    auto text = readFile(path, &problem);
    if (!text) {
      std::cerr << fmt::format("velto-vavo: {}\n", problem);
      entries.push_back({path, names.at(entries.size()), {}, std::nullopt, problem + "\n"});
      continue;
    }
    add(path, *text);
  }
  return entries;
}

// With several files, each run's output starts with its name.
void printHeading(sc::Format format, const Entry& entry, bool first) {
  if (format == sc::Format::text) {
    std::cout << (first ? "" : "\n") << fmt::format("== {} ==\n", entry.path);
  } else if (format == sc::Format::mermaid) {
    std::cout << (first ? "" : "\n") << fmt::format("## {}\n\n", entry.path);
  }
}

// Writes `text` to a file beside `path`, then puts it in its place: a run that stops half-way
// leaves the old file or none, never half of the new one. False when it cannot (said on
// standard error).
bool writeWhole(const std::string& path, std::string_view text) {
  const auto temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      std::cerr << fmt::format("velto-vavo: cannot write {}\n", path);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    std::cerr << fmt::format("velto-vavo: cannot write {}\n", path);
    return false;
  }
  return true;
}

// --update: the run's timeline becomes its golden trace, unless the run failed. False when the
// trace cannot be written.
bool writeGolden(const std::string& path, const sc::Result& result) {
  if (result.exitCode != 0) {
    // A run that broke an expectation or a platform rule is no behaviour to keep.
    std::cerr << fmt::format("velto-vavo: {} not written: the run failed\n", path);
    return true;
  }
  if (!writeWhole(path, result.timeline)) {
    return false;
  }
  std::cerr << fmt::format("velto-vavo: wrote {}\n", path);
  return true;
}

// One scenario's result, for the summary and the JUnit report.
struct Outcome {
  enum class Kind { passed, failed, error, skipped };
  std::string path;
  std::string name;  // in the run's files
  Kind kind = Kind::passed;
  std::string errors;     // what went wrong, as printed; for `error` why it cannot run
  std::size_t lines = 0;  // the timeline's lines
  double seconds = 0;     // on the wall clock
  std::string timeline;   // the text timeline, for the JUnit and the HTML report
  bool passed() const { return kind == Kind::passed; }
};

// The messages in a run's errors: each starts at the line's beginning with the scenario's name;
// their details follow indented or as a diff.
std::size_t countMessages(const std::string& path, std::string_view errors) {
  std::size_t count = 0;
  while (!errors.empty()) {
    const auto end = errors.find('\n');
    const auto line = errors.substr(0, end);
    if (line.starts_with(path) && line.size() > path.size() && line[path.size()] == ':') {
      ++count;
    }
    errors = end == std::string_view::npos ? std::string_view{} : errors.substr(end + 1);
  }
  return count;
}

// What a failed run's first message says, without the scenario's name it starts with; a line
// number becomes "at line N".
std::string firstReason(const Outcome& outcome) {
  std::string_view line = outcome.errors;
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with(outcome.path + ":")) {
    return std::string(line);
  }
  line.remove_prefix(outcome.path.size() + 1);
  std::string where;
  const auto digits = line.find_first_not_of("0123456789");
  if (digits != 0 && digits != std::string_view::npos && line[digits] == ':') {
    where = fmt::format(" at line {}", line.substr(0, digits));
    line.remove_prefix(digits + 1);
  }
  while (line.starts_with(' ')) {
    line.remove_prefix(1);
  }
  while (line.ends_with(':')) {
    line.remove_suffix(1);
  }
  return fmt::format("{}{}", line, where);
}

// "PASS a.scenario (12 lines, 0.1 s)" or
// "FAIL b.scenario: expectation not met: … at line 12 (40 lines, 2.0 s)".
std::string resultLine(const Outcome& outcome) {
  const auto size = fmt::format("({} line{}, {:.1f} s)", outcome.lines,
                                outcome.lines == 1 ? "" : "s", outcome.seconds);
  if (outcome.passed()) {
    return fmt::format("PASS {} {}", outcome.path, size);
  }
  return fmt::format("FAIL {}: {} {}", outcome.path, firstReason(outcome), size);
}

// Text made safe inside XML 1.0: the five special characters as entities, and the control
// characters XML cannot hold at all (every one but tab, newline and carriage return) as '?'.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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
        out += (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : c;
    }
  }
  return out;
}

// Seconds as JUnit writes them.
std::string seconds(double value) {
  return fmt::format("{:.3f}", value);
}

// One testsuite, one testcase per scenario: a failure carries its first reason and the whole
// error text, a file that cannot run an error, one not played because another cannot run is
// skipped; each played one's timeline is its output.
std::string junitXml(const std::vector<Outcome>& outcomes) {
  auto count = [&outcomes](Outcome::Kind kind) {
    return static_cast<std::size_t>(std::count_if(
        outcomes.begin(), outcomes.end(), [kind](const auto& o) { return o.kind == kind; }));
  };
  double total = 0;
  for (const auto& outcome : outcomes) {
    total += outcome.seconds;
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<testsuite name=\"velto-vavo\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
      "skipped=\"{}\" time=\"{}\">\n",
      outcomes.size(), count(Outcome::Kind::failed), count(Outcome::Kind::error),
      count(Outcome::Kind::skipped), seconds(total));
  for (const auto& outcome : outcomes) {
    out += fmt::format("  <testcase classname=\"velto-vavo\" name=\"{}\" time=\"{}\">\n",
                       xmlEscape(outcome.path), seconds(outcome.seconds));
    switch (outcome.kind) {
      case Outcome::Kind::passed:
        break;
      case Outcome::Kind::failed:
        out += fmt::format("    <failure message=\"{}\">{}</failure>\n",
                           xmlEscape(firstReason(outcome)), xmlEscape(outcome.errors));
        break;
      case Outcome::Kind::error:
        out += fmt::format("    <error message=\"{}\">{}</error>\n",
                           xmlEscape(firstReason(outcome)), xmlEscape(outcome.errors));
        break;
      case Outcome::Kind::skipped:
        out += fmt::format("    <skipped message=\"{}\"/>\n", xmlEscape(outcome.errors));
        break;
    }
    if (!outcome.timeline.empty()) {
      out += fmt::format("    <system-out>{}</system-out>\n", xmlEscape(outcome.timeline));
    }
    out += "  </testcase>\n";
  }
  out += "</testsuite>\n";
  return out;
}

// False when the file cannot be written (said on standard error).
bool writeJunit(const std::string& path, const std::vector<Outcome>& outcomes) {
  return writeWhole(path, junitXml(outcomes));
}

// --report: the outcomes as HTML pages. False when they cannot be written (said on standard
// error). `replacing`: the folder holds this tool's report of an earlier run (--watch).
bool writeHtmlReport(const Options& options, const std::vector<Outcome>& outcomes,
                     bool replacing = false) {
  std::vector<ReportEntry> entries;
  for (const auto& outcome : outcomes) {
    auto kind = ReportEntry::Kind::passed;
    switch (outcome.kind) {
      case Outcome::Kind::passed:
        break;
      case Outcome::Kind::failed:
        kind = ReportEntry::Kind::failed;
        break;
      case Outcome::Kind::error:
        kind = ReportEntry::Kind::error;
        break;
      case Outcome::Kind::skipped:
        kind = ReportEntry::Kind::skipped;
        break;
    }
    entries.push_back({outcome.path, kind, outcome.errors, outcome.lines, outcome.seconds,
                       outcome.timeline, outcome.name});
  }
  return writeReport(*options.report, entries, options.artifacts, replacing);
}

// The reports asked for. False when one cannot be written.
bool writeReports(const Options& options, const std::vector<Outcome>& outcomes,
                  bool replacing = false) {
  bool written = true;
  if (options.junit) {
    written = writeJunit(*options.junit, outcomes);
  }
  if (options.report) {
    written = writeHtmlReport(options, outcomes, replacing) && written;
  }
  return written;
}

// Plays one entry, printing as it goes. The run's exit status; nothing when --update cannot write
// its trace.
std::optional<int> play(const Options& options, const Entry& entry, Outcome& outcome) {
  sc::RunOptions run = options.run;
  if (options.startsNow) {
    run.start = realNow();
  }
  if (entry.golden && !options.update) {
    if (auto expected = readFile(*entry.golden)) {
      run.golden = sc::Golden{
          *entry.golden, options.contract ? std::move(*expected) : withoutContractLines(*expected)};
    }
  }
  // The run is printed as it goes; only --update needs its timeline whole. A person at a
  // terminal sees each line as it comes; a pipe or a file takes them together.
  run.live = &std::cout;
  run.liveFlushing =
      ::isatty(STDOUT_FILENO) == 1 ? sc::LiveFlushing::eachLine : sc::LiveFlushing::held;
  // The reports hold each timeline.
  const bool reported = options.junit.has_value() || options.report.has_value();
  run.keepOutput = options.update || reported || options.artifacts.has_value();
  bool artifactsWritten = true;
  run.afterRun = [&options, &entry, &artifactsWritten](Device& device, const sc::Result& result) {
    if (options.artifacts && result.exitCode != 0) {
      artifactsWritten =
          writeArtifacts(*options.artifacts, entry.path, entry.name, device, result.timeline);
    }
    device.webEngine().backend().endOfRun();
  };
  const auto started = std::chrono::steady_clock::now();
  const auto result = sc::runScript(entry.script, run);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (options.run.format == sc::Format::jsonl) {
    std::cout << sc::resultRecord(entry.path, result.exitCode == 0,
                                  countMessages(entry.path, result.errors));
  }
  std::cout << std::flush;
  std::cerr << result.errors;
  outcome = {entry.path,
             entry.name,
             result.exitCode == 0 ? Outcome::Kind::passed : Outcome::Kind::failed,
             result.errors,
             result.lines,
             took.count(),
             reported ? result.timeline : std::string()};
  if (options.update && entry.golden && !writeGolden(*entry.golden, result)) {
    return std::nullopt;
  }
  if (!artifactsWritten) {
    return std::nullopt;
  }
  return result.exitCode;
}

// Of `all` (one per file given), those of --shard I/N: the I-th of every N, in the order given.
std::vector<std::string> shardOf(const Options& options, const std::vector<std::string>& all) {
  if (!options.shard) {
    return all;
  }
  const auto [index, count] = *options.shard;
  std::vector<std::string> taken;
  for (std::size_t i = index - 1; i < all.size(); i += count) {
    taken.push_back(all[i]);
  }
  return taken;
}

std::vector<std::string> shardOf(const Options& options) {
  return shardOf(options, options.files);
}

// The names of the shard's files in the run's files, made from all the files given, so that each
// shard of a suite names a file as the whole run does (the demo: "demo").
std::vector<std::string> shardNames(const Options& options) {
  if (options.files.empty()) {
    return {"demo"};
  }
  return shardOf(options, runNames(options.files));
}

// runBatch; `replacing`: a --report folder holds the report of this tool's run before.
int playAll(const Options& given, bool replacing) {
  Options options = given;
  options.files = shardOf(given);
  const auto names = shardNames(given);
  if (given.shard && options.files.empty()) {
    // More shards than files: this one has nothing to play, which is no failure.
    std::cerr << fmt::format("velto-vavo: --shard {}/{}: no file falls to this shard ({} in all)\n",
                             given.shard->first, given.shard->second, given.files.size());
    return writeReports(options, {}, replacing) ? 0 : 2;
  }
  const auto entries = load(options, names);
  std::vector<Outcome> outcomes(entries.size());
  const bool bad = std::any_of(entries.begin(), entries.end(),
                               [](const auto& entry) { return !entry.problem.empty(); });
  if (bad) {
    // Nothing plays; the report still says which file cannot run, and that the rest did not.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      outcomes[i].path = entries[i].path;
      outcomes[i].name = entries[i].name;
      if (entries[i].problem.empty()) {
        outcomes[i].kind = Outcome::Kind::skipped;
        outcomes[i].errors = "not played: another file cannot run";
      } else {
        outcomes[i].kind = Outcome::Kind::error;
        outcomes[i].errors = entries[i].problem;
      }
    }
    writeReports(options, outcomes, replacing);
    return 2;
  }
  int status = 0;
  const bool several = entries.size() > 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (several) {
      printHeading(options.run.format, entries[i], i == 0);
    }
    const auto played = play(options, entries[i], outcomes[i]);
    if (!played) {
      return 2;
    }
    // Every run ends with its verdict, one file or several.
    std::cerr << resultLine(outcomes[i]) << '\n';
    status = std::max(status, *played);
  }
  if (several) {
    const auto failed = static_cast<std::size_t>(std::count_if(
        outcomes.begin(), outcomes.end(), [](const auto& outcome) { return !outcome.passed(); }));
    std::cerr << fmt::format("{} passed, {} failed\n", outcomes.size() - failed, failed);
  }
  if (!writeReports(options, outcomes, replacing)) {
    return 2;
  }
  return status;
}

}  // namespace

int runBatch(const Options& options) {
  return playAll(options, false);
}

int watchBatch(Options options, const std::function<bool()>& goOn) {
  auto paths = shardOf(options);
  paths.insert(paths.end(), options.watched.begin(), options.watched.end());
  FileWatch watch(paths);
  int status = playAll(options, false);
  while (goOn()) {
    std::cerr << "velto-vavo: watching for changes (Ctrl-C ends)\n";
    std::optional<std::string> what;
    while (!(what = watch.changed())) {
      std::this_thread::sleep_for(options.watchInterval);
    }
    std::cerr << fmt::format("\nvelto-vavo: {} changed; playing again\n", *what);
    // A file saved in several writes shows as several changes: those of one moment are one.
    std::this_thread::sleep_for(options.watchInterval);
    watch.changed();
    // The report of the run before is this run's to replace.
    status = reloadPages(options) ? playAll(options, true) : 2;
  }
  return status;
}

bool reportRefusal(const Options& options, const std::string& why) {
  if (!options.junit && !options.report) {
    return true;
  }
  std::vector<Outcome> outcomes;
  auto files = shardOf(options);
  if (files.empty() && !options.shard) {
    files.emplace_back("demo.scenario");
  }
  const auto names = shardNames(options);
  for (std::size_t i = 0; i < files.size(); ++i) {
    outcomes.push_back({files[i], names.at(i), Outcome::Kind::error, why + "\n", 0, 0, {}});
  }
  return writeReports(options, outcomes);
}

}  // namespace velto::sim::cli
