#include "sim/scenario/Runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "demo/DemoPages.h"
#include "sim/calls/Audio.h"
#include "sim/calls/CallScreen.h"
#include "sim/foundation/Bundle.h"
#include "sim/push/PushService.h"
#include "sim/trace/TraceText.h"
#include "sim/ui/Interface.h"
#include "sim/web/js/JsPage.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

// How many trace lines a broken expectation shows.
constexpr std::size_t kContextLines = 12;

p::JSONValue parseJson(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = 100000;
  // The parser checked the payload's shape; expanding placeholders only puts digits where digits
  // were, so this cannot fail.
  return boost::json::parse(text, boost::json::storage_ptr(), options);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    lines.push_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  return lines;
}

// A `say` line: the scenario's own words, which no expectation may take for the phone's.
bool isNote(const TraceEvent& event) {
  return event.area == kNoteArea && event.direction == Direction::world;
}

}  // namespace

Session::Session(const RunOptions& options, std::string name)
    : options_(options), name_(std::move(name)) {
  DeviceOptions deviceOptions;
  deviceOptions.start = options_.start;
  deviceOptions.seed = options_.seed;
  deviceOptions.makeAppDelegate = options_.makeAppDelegate;
  device_ = std::make_unique<Device>(std::move(deviceOptions));
  if (options_.demoPages) {
    serveDemoPages(device_->webEngine());
  }
  for (const auto& [url, factory] : options_.pages) {
    device_->webEngine().servePage(url, factory);
  }
  if (options_.prepare) {
    options_.prepare(*device_);
  }
  if (options_.live != nullptr && options_.format != Format::mermaid) {
    auto* out = options_.live;
    const auto format = options_.format;
    *out << seedLine(format, options_.seed, name_, options_.start) << '\n';
    device_->trace().setListener(
        [out, format](const TraceEvent& event) { *out << formatEvent(format, event) << '\n'; });
  }
}

Session::~Session() {
  // The listener writes to a stream the caller owns; the device's last words (the app process
  // ending) are not part of the run.
  device_->trace().setListener(nullptr);
}

std::optional<std::string> Session::execute(const Command& command) {
  auto& device = *device_;
  const TimePoint now = device.loop().now();
  std::optional<std::string> failure;
  switch (command.op) {
    case Op::openApp:
      device.openApp();
      break;
    case Op::wait:
      // Time that would pass the end of the clock's count (the year 2262) would turn back instead.
      if (TimePoint::max() - now <= command.duration + kLongestDuration) {
        failure = fmt::format("{}:{}: {}: the phone's clock cannot count that far (it stops at {})",
                              name_, command.line, command.source, formatUtcTime(TimePoint::max()));
        break;
      }
      device.advance(command.duration);
      break;
    case Op::pushToken:
      device.pushService().issueToken(command.token);
      break;
    case Op::pushRandomToken: {
      auto& random = device.random("scenario-token");
      std::vector<std::uint8_t> token(32);
      for (auto& byte : token) {
        byte = static_cast<std::uint8_t>(random());
      }
      device.pushService().issueToken(std::move(token));
      break;
    }
    case Op::pushInvalidate:
      device.pushService().invalidateToken();
      break;
    case Op::pushVoIP:
      device.pushService().deliverVoIPPush(parseJson(command.payload.expand(now)).as_object());
      break;
    case Op::callAnswer:
      device.callScreen().userAnswers(command.uuid);
      break;
    case Op::callDecline:
      device.callScreen().userDeclines(command.uuid);
      break;
    case Op::callEnd:
      device.callScreen().userEnds(command.uuid);
      break;
    case Op::callRefuseNext:
      device.callScreen().refuseNextReport(command.refusal);
      break;
    case Op::callReset:
      device.callScreen().reset();
      break;
    case Op::callActionTimeout:
      device.callScreen().setActionTimeout(command.duration);
      break;
    case Op::callLatency:
      device.callScreen().setReportLatency(command.duration);
      break;
    case Op::audioFail:
      device.audio().failSetUp();
      break;
    case Op::audioOk:
      device.audio().restoreSetUp();
      break;
    case Op::networkOffline:
      device.webEngine().setOnline(false);
      break;
    case Op::networkOnline:
      device.webEngine().setOnline(true);
      break;
    case Op::networkLatency:
      device.webEngine().setLatency(command.duration);
      break;
    case Op::networkUnknownHost:
      device.webEngine().makeHostUnresolvable(command.text);
      break;
    case Op::loadFail:
      device.webEngine().failNextLoad(command.error);
      break;
    case Op::webCrash:
      device.webEngine().terminateContentProcess();
      break;
    case Op::tapLink:
      device.webEngine().tapLink(command.text, command.target);
      break;
    case Op::tapAlert:
      device.interface().tapAlertButton(command.text);
      break;
    case Op::pagePost:
    case Op::pagePostValue: {
      const std::string text = command.payload.expand(now);
      p::JSONValue body;
      switch (command.payloadKind) {
        case PayloadKind::text:
          body = p::JSONValue(text);
          break;
        case PayloadKind::jsonString:
          body = p::JSONValue(parseJson(text).as_string());
          break;
        case PayloadKind::jsonValue:
          body = parseJson(text);
          break;
      }
      device.webEngine().postMessage(std::string(kMessageHandler), std::move(body), command.frame);
      break;
    }
    case Op::pageRun:
      // The engine traces whether the page could run it.
      device.webEngine().runPageScript(command.payload.expand(now));
      break;
    case Op::pageServe:
      device.webEngine().servePage(command.text, javaScriptPage(command.script, command.file),
                                   {"script", command.file});
      break;
    case Op::pageScripted:
      device.webEngine().servePage(command.text, WebEngine::scriptedPage(), {"page", "scripted"});
      break;
    case Op::bundleId:
      device.bundle().changeIdentifier(command.none ? std::nullopt
                                                    : std::optional<std::string>(command.text));
      break;
    case Op::bundleInfo:
      device.bundle().changeInfoValue(
          command.text, command.none ? std::nullopt : std::optional<p::JSONValue>(command.value));
      break;
    case Op::expect:
      failure = expect(command);
      break;
    case Op::expectNo:
      failure = expectNo(command);
      break;
    case Op::say:
      device.log(kNoteArea, Direction::world, command.text);
      break;
  }
  device.runUntilIdle();
  return failure;
}

std::optional<std::string> Session::expect(const Command& command) {
  const auto& events = device_->trace().events();
  for (std::size_t i = cursor_; i < events.size(); ++i) {
    if (!isNote(events[i]) &&
        Trace::formatLine(events[i]).find(command.text) != std::string::npos) {
      cursor_ = i + 1;
      return std::nullopt;
    }
  }
  const std::string since = cursor_ == 0 ? std::string("in the trace")
                                         : fmt::format("after the line matched before ({})",
                                                       Trace::formatLine(events[cursor_ - 1]));
  return fmt::format(
      "{}:{}: expectation not met: {}\n  no line {} contains \"{}\"; the last trace "
      "lines:\n{}",
      name_, command.line, command.source, since, command.text, lastLines(kContextLines));
}

std::optional<std::string> Session::expectNo(const Command& command) {
  const auto& events = device_->trace().events();
  for (std::size_t i = cursor_; i < events.size(); ++i) {
    if (isNote(events[i])) {
      continue;
    }
    const auto line = Trace::formatLine(events[i]);
    if (line.find(command.text) != std::string::npos) {
      return fmt::format(
          "{}:{}: expectation not met: {}\n  this line contains \"{}\":\n    {}\n  "
          "the last trace lines:\n{}",
          name_, command.line, command.source, command.text, line, lastLines(kContextLines));
    }
  }
  return std::nullopt;
}

std::string Session::lastLines(std::size_t count) const {
  const auto& events = device_->trace().events();
  if (events.empty()) {
    return "    (the trace is empty)\n";
  }
  std::string out;
  const std::size_t from = events.size() > count ? events.size() - count : 0;
  for (std::size_t i = from; i < events.size(); ++i) {
    out += "    " + Trace::formatLine(events[i]) + "\n";
  }
  return out;
}

void Session::finish() {
  device_->runUntilIdle();
  device_->advance(options_.settle);
  device_->runUntilIdle();
}

std::string Session::violationReport() const {
  std::string out;
  for (const auto& event : device_->trace().events()) {
    if (event.direction == Direction::violation) {
      out += "    " + Trace::formatLine(event) + "\n";
    }
  }
  return out;
}

Result runScript(const Script& script, const RunOptions& options) {
  Result result;
  Session session(options, script.name);
  bool stopped = false;
  for (const auto& command : script.commands) {
    if (auto failure = session.execute(command)) {
      result.errors += *failure;
      if (result.errors.back() != '\n') {
        result.errors += '\n';
      }
      result.exitCode = 1;
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    session.finish();
  }
  const auto& trace = session.device().trace();
  if (trace.violations() > 0) {
    result.exitCode = 1;
    result.errors +=
        fmt::format("{}: {} platform rule{} broken:\n{}", script.name, trace.violations(),
                    trace.violations() == 1 ? " was" : "s were", session.violationReport());
  }
  result.timeline = timelineText(trace.events(), options.seed, options.start);
  result.output =
      formatRun(options.format, trace.events(), options.seed, script.name, options.start);
  if (options.golden && options.golden->text != result.timeline) {
    result.exitCode = 1;
    result.errors += fmt::format(
        "{}: the timeline differs from {} (run with --update to accept the new one):\n{}",
        script.name, options.golden->name,
        diffLines(options.golden->text, result.timeline, options.golden->name, "this run"));
  }
  return result;
}

Result runScenario(std::string_view text, const std::string& name, const RunOptions& options) {
  auto parsed = parse(text, name);
  if (!parsed.ok()) {
    Result result;
    result.exitCode = 2;
    for (const auto& error : parsed.errors) {
      result.errors += error.text() + "\n";
    }
    return result;
  }
  return runScript(parsed.script, options);
}

std::string diffLines(std::string_view expected, std::string_view actual,
                      std::string_view expectedName, std::string_view actualName) {
  const auto a = splitLines(expected);
  const auto b = splitLines(actual);
  if (a == b && expected.size() == actual.size()) {
    return {};
  }
  // The common head and tail need no table; the middle gets a longest-common-subsequence one,
  // unless it is too long to be worth it, when it is shown as replaced whole.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    ++head;
  }
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;

  struct Edit {
    char kind;  // ' ', '-', '+'
    std::size_t ai, bi;
  };
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < head; ++i) {
    edits.push_back({' ', i, i});
  }
  if (n * m <= 4'000'000) {
    std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                               : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        edits.push_back({' ', head + i++, head + j++});
      } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
        // Removals first, as unified diffs show them.
        edits.push_back({'-', head + i++, head + j});
      } else {
        edits.push_back({'+', head + i, head + j++});
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      edits.push_back({'-', head + i, head});
    }
    for (std::size_t j = 0; j < m; ++j) {
      edits.push_back({'+', head + n, head + j});
    }
  }
  for (std::size_t k = 0; k < tail; ++k) {
    edits.push_back({' ', head + n + k, head + m + k});
  }

  // Hunks: changed edits with three lines of context around them; the first few only.
  constexpr std::size_t kContext = 3;
  constexpr std::size_t kMaxHunks = 3;
  constexpr std::size_t kMaxLines = 60;
  std::string out = fmt::format("--- {}\n+++ {}\n", expectedName, actualName);
  std::size_t hunks = 0;
  std::size_t printed = 0;
  std::size_t k = 0;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].kind == ' ') {
      ++k;
    }
    if (k == edits.size()) {
      break;
    }
    if (hunks == kMaxHunks || printed >= kMaxLines) {
      out += "… (more differences)\n";
      break;
    }
    const std::size_t begin = k > kContext ? k - kContext : 0;
    // The hunk runs on while the next change is within twice the context.
    std::size_t end = k;
    while (end < edits.size()) {
      if (edits[end].kind != ' ') {
        ++end;
        continue;
      }
      std::size_t run = end;
      while (run < edits.size() && edits[run].kind == ' ') {
        ++run;
      }
      if (run == edits.size() || run - end > 2 * kContext) {
        end = std::min(edits.size(), end + kContext);
        break;
      }
      end = run;
    }
    std::size_t aCount = 0;
    std::size_t bCount = 0;
    for (std::size_t e = begin; e < end; ++e) {
      aCount += edits[e].kind != '+' ? 1 : 0;
      bCount += edits[e].kind != '-' ? 1 : 0;
    }
    out += fmt::format("@@ -{},{} +{},{} @@\n", edits[begin].ai + 1, aCount, edits[begin].bi + 1,
                       bCount);
    for (std::size_t e = begin; e < end; ++e) {
      if (printed++ == kMaxLines) {
        out += "… (more differences)\n";
        return out;
      }
      const auto& edit = edits[e];
      const auto line = edit.kind == '+' ? b[edit.bi] : a[edit.ai];
      out += fmt::format("{}{}\n", edit.kind, line);
    }
    ++hunks;
    k = end;
  }
  if (hunks == 0) {
    // Same lines, different bytes: only the final line break differs.
    out += "(the texts differ only in the line break at the end)\n";
  }
  return out;
}

}  // namespace velto::sim::scenario
