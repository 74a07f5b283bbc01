/*
 * Plays generated lines on simulated phones until the step or time budget is spent or an invariant
 * breaks. `explore` takes the lines from one generator and feeds them to a new `Run` each time,
 * which parses and executes a line and then asks the checker about it. A failing run goes to
 * `shrink`, which replays ever shorter versions through `play` with the same phone seed, and
 * `scenarioText` writes the result out. The generator is shared by all runs, so a later run
 * depends on what earlier ones drew; its lines and phone seed are enough to replay it alone.
 */
#include "explore/Explorer.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "explore/Generator.h"
#include "explore/Source.h"
#include "sim/Device.h"
#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::explore {

namespace sc = velto::sim::scenario;

namespace {

// One phone with its checker; the lines played so far.
class Run {
 public:
  // The prepare hook captures `this` and `options_` is a reference, so a `Run` must not be moved
  // and the options must outlive it.
  Run(const ExploreOptions& options, std::uint64_t phoneSeed)
      : options_(options), checker_(options.app) {
    sc::RunOptions run;
    run.app = options.app;
    run.seed = phoneSeed;
    run.makeAppDelegate = options.makeAppDelegate;
    run.pack = options.pack;
    run.demoPages = options.demoPages;
    run.prepare = [this](sim::Device& device) { checker_.attach(device); };
    session_ = std::make_unique<sc::Session>(run, "explore.scenario");
  }

  // Plays one line; what broke, if anything.
  std::optional<Finding> step(const std::string& line, std::set<std::string>* commands) {
    // A line that does not parse is itself a finding, which holds the generator to the scenario
    // language. A command is noted before it is executed, so one that breaks an invariant counts
    // as played too.
    ++lines_;
    std::string error;
    auto command = sc::parseLine(line, static_cast<int>(lines_), &error, options_.app);
    if (!command) {
      return Finding{"every generated line parses", error.empty() ? line : error};
    }
    if (commands != nullptr) {
      commands->insert(std::string(command->spec->words));
    }
    if (auto failure = session_->execute(*command)) {
      return Finding{"every expectation holds", *failure};
    }
    return checker_.afterStep(session_->device());
  }

  std::optional<Finding> finish() {
    session_->finish();
    return checker_.atEnd(session_->device());
  }

 private:
  const ExploreOptions& options_;
  // Declared before `session_` so that it is destroyed after it: the session's device has a
  // listener that points at this checker.
  Checker checker_;
  std::unique_ptr<sc::Session> session_;
  std::size_t lines_ = 0;
};

}  // namespace

std::optional<Failure> play(const ExploreOptions& options, std::uint64_t phoneSeed,
                            const std::vector<std::string>& lines,
                            std::set<std::string>* commands) {
  Run run(options, phoneSeed);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto finding = run.step(lines[i], commands)) {
      return Failure{phoneSeed, lines, *finding, i + 1};
    }
  }
  if (auto finding = run.finish()) {
    return Failure{phoneSeed, lines, *finding, lines.size() + 1};
  }
  return std::nullopt;
}

Failure shrink(const ExploreOptions& options, Failure failure) {
  // Lines after the breach play no part.
  if (failure.line < failure.lines.size()) {
    failure.lines.resize(failure.line);
  }
  // Tries to drop blocks of half the lines, then a quarter, down to single ones: eight lines are
  // tried in blocks of 4, 2 and 1. A single line would halve to 0, hence the minimum of 1.
  for (std::size_t chunk = std::max<std::size_t>(1, failure.lines.size() / 2); chunk >= 1;
       chunk /= 2) {
    for (std::size_t at = 0; at < failure.lines.size();) {
      auto fewer = failure.lines;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(at),
                  fewer.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, fewer.size())));
      auto again = play(options, failure.phoneSeed, fewer);
      // Only the invariant has to match; the detail may name another call. After a successful cut
      // `at` stays put, because the next lines have moved into that place.
      if (again && again->finding.invariant == failure.finding.invariant) {
        failure = *again;
      } else {
        at += chunk;
      }
    }
    if (chunk == 1) {
      break;
    }
  }
  return failure;
}

ExploreResult explore(const ExploreOptions& options) {
  ExploreResult result;
  RandomSource source(options.seed);
  Generator generator(source, GeneratorSettings{options.app, options.pagesFolder, false});
  const auto started = std::chrono::steady_clock::now();
  const auto inTime = [&] {
    return !options.timeBudget || std::chrono::steady_clock::now() - started < *options.timeBudget;
  };
  // Both budgets are checked between runs only, so the last run can take the total past `steps`.
  while (result.steps < options.steps && !result.failure && inTime()) {
    // Gives each run its own phone: seed 1 starts at 1000003, then 1000004, while seed 2 starts at
    // 2000006.
    const std::uint64_t phoneSeed = options.seed * 1000003 + result.runs;
    ++result.runs;
    // The 1 lets the longest length be drawn: 10 and 60 give 10 to 60. `longestRun` must not be
    // below `shortestRun`, as the unsigned difference would wrap.
    const auto length =
        options.shortestRun + source.below(options.longestRun - options.shortestRun + 1);
    Run run(options, phoneSeed);
    std::vector<std::string> lines;
    std::optional<Finding> finding;
    // The length is checked between batches, so a batch of several lines may overrun it. An empty
    // opening is fine: the next pass goes on with `next`.
    for (bool first = true; lines.size() < length && !finding; first = false) {
      for (auto& line : first ? generator.opening() : generator.next()) {
        lines.push_back(std::move(line));
        ++result.steps;
        if ((finding = run.step(lines.back(), &result.commands))) {
          break;
        }
      }
    }
    if (!finding) {
      lines.push_back(kSettleLine);
      ++result.steps;
      finding = run.step(lines.back(), &result.commands);
    }
    if (options.log != nullptr) {
      *options.log << fmt::format("# run {}, velto-vavo --seed {}\n", result.runs, phoneSeed);
      for (const auto& line : lines) {
        *options.log << line << '\n';
      }
    }
    if (!finding && (finding = run.finish())) {
      result.failure = Failure{phoneSeed, lines, *finding, lines.size() + 1};
    } else if (finding) {
      result.failure = Failure{phoneSeed, lines, *finding, lines.size()};
    }
  }
  // Taken before shrinking, so it measures the exploration alone.
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result.failure) {
    result.failure = shrink(options, *result.failure);
  }
  return result;
}

std::string scenarioText(const Failure& failure, std::uint64_t exploreSeed) {
  std::string text = fmt::format(
      "# Found by velto-explore --seed {}: {}\n#   {}\n# Replay: velto-vavo --seed {} FILE "
      "(it breaks {})\n",
      exploreSeed, failure.finding.invariant, failure.finding.detail, failure.phoneSeed,
      failure.line > failure.lines.size() ? "as the run settles"
                                          : fmt::format("at line {}", failure.line + 3));
  for (const auto& line : failure.lines) {
    text += line + "\n";
  }
  return text;
}

}  // namespace velto::explore
