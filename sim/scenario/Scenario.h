// The scenario language: what the outside world does to the simulated phone, one command a line.
// This header parses it; the runner (Runner.h) plays it on a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calls.h"
#include "platform/foundation.h"
#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

// Text that may hold `${now}`, `${now+30s}` or `${now-5s}`: replaced, when the command runs, by
// that moment as whole milliseconds since 1970 (the way the platform carries expiries). `$${`
// stands for a literal `${`.
class Template {
 public:
  Template() = default;
  // Checks the placeholders; the message says what is wrong with the first bad one.
  static std::optional<Template> make(std::string text, std::string* error);

  const std::string& text() const { return text_; }
  bool hasPlaceholders() const { return !parts_.empty(); }
  std::string expand(TimePoint now) const;
  // The text with every placeholder replaced by digits of the same length, so that its JSON
  // shape can be checked before the command runs.
  std::string probe() const;

 private:
  struct Placeholder {
    std::size_t begin = 0;  // in `text_`
    std::size_t length = 0;
    Duration offset{};
  };
  std::string text_;
  std::vector<Placeholder> parts_;
};

enum class Op {
  openApp,
  wait,
  pushToken,
  pushRandomToken,
  pushInvalidate,
  pushVoIP,
  callAnswer,
  callDecline,
  callEnd,
  callRefuseNext,
  callReset,
  callActionTimeout,
  callLatency,
  audioFail,
  audioOk,
  networkOffline,
  networkOnline,
  networkLatency,
  networkUnknownHost,
  loadFail,
  webCrash,
  tapLink,
  tapAlert,
  pagePost,
  pagePostValue,
  pageRun,
  pageServe,
  pageScripted,
  bundleId,
  bundleInfo,
  expect,
  expectNo,
  say,
};

// How a `page post` payload becomes the message body.
enum class PayloadKind {
  text,        // the payload's text as written (bare text, or a JSON object or array: its text)
  jsonString,  // a quoted JSON string: its unquoted text
  jsonValue,   // any JSON value, posted as that value (`page post-value`)
};

// One parsed command. Only the fields its `op` uses are set.
struct Command {
  int line = 0;        // 1-based line in its file
  std::string source;  // the line as written, without surrounding blanks
  Op op = Op::openApp;

  Duration duration{};        // wait, call action-timeout, call latency, network latency
  std::string text;           // host, URL, alert title, bundle id or key, expected text, said text
  bool none = false;          // bundle id none, bundle info KEY none
  platform::JSONValue value;  // bundle info value
  Template payload;           // push voip, page post, page post-value, page run
  PayloadKind payloadKind = PayloadKind::text;
  std::optional<platform::UUID> uuid;  // call answer/decline/end
  std::vector<std::uint8_t> token;     // push token HEX
  platform::IncomingCallError refusal = platform::IncomingCallError::unknown;
  platform::Error error;  // load fail
  LinkTarget target = LinkTarget::mainFrame;
  platform::FrameInfo frame;  // page post, page post-value
  std::string file;           // page serve: the file as written in the scenario
  std::string script;         // page serve: its JavaScript, read when the scenario is parsed
};

struct Script {
  std::string name;  // the file name used in messages
  std::vector<Command> commands;
};

struct ParseError {
  std::string file;
  int line = 0;
  std::string message;
  // "FILE:LINE: message"
  std::string text() const;
};

struct ParseResult {
  Script script;
  std::vector<ParseError> errors;  // empty when the whole text parsed
  bool ok() const { return errors.empty(); }
};

// Parses a whole scenario. `name` is the file name errors carry; the files `page serve` names are
// read relative to its folder.
ParseResult parse(std::string_view text, std::string name);
// Parses one line (the interactive prompt uses it). Absent for a blank or comment line. Files that
// `page serve` names are read relative to `folder` (the working folder when empty).
std::optional<Command> parseLine(std::string_view line, int lineNumber, std::string* error,
                                 std::string_view folder = {});

// The longest duration a scenario may write: far beyond any deadline or time-out the app knows,
// and far within what the virtual clock can count.
inline constexpr std::chrono::hours kLongestDuration{24 * 100};

// "500ms", "2s", "1.5s", "1m", "1h", or several joined ("1m30s"). Absent when malformed or longer
// than kLongestDuration; `tooLong`, when given, tells the second.
std::optional<Duration> parseDuration(std::string_view text, bool* tooLong = nullptr);
// "2.500s", as the trace shows intervals.
std::string formatDuration(Duration duration);
// The years a run may start in.
inline constexpr int kEarliestStartYear = 1970;
inline constexpr int kLatestStartYear = 2200;
// "2026-03-01T09:00:00Z" (seconds may carry a fraction). Absent when malformed or outside the
// years above.
std::optional<TimePoint> parseUtcTime(std::string_view text);
// The same form, the fraction only when there is one ("2026-03-01T09:00:00.25Z"): parseUtcTime
// reads it back as the same moment.
std::string formatUtcTime(TimePoint moment);

// Optimal string alignment distance (edits, with swapped neighbours counting as one).
std::size_t editDistance(std::string_view a, std::string_view b);
// The candidate nearest to `word`, if it is near enough to be a likely slip.
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// The commands, for help texts.
struct CommandHelp {
  std::string_view usage;
  std::string_view summary;
};
const std::vector<CommandHelp>& commandHelp();

// The message bodies `page post` sends when the line names no origin: the service's https origin,
// main frame.
platform::FrameInfo defaultPageFrame();

}  // namespace velto::sim::scenario
