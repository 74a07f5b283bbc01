// The scenario language: what the outside world does to the simulated phone, one command a line.
// This header parses it, looking each command up in the command tables (commands/Commands.h);
// the runner (Runner.h) plays it on a device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calls.h"
#include "platform/foundation.h"
#include "platform/ui.h"
#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/scenario/Values.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

struct CommandSpec;

// How a `page post` payload becomes the message body.
enum class PayloadKind {
  text,        // the payload's text as written (bare text, or a JSON object or array: its text)
  jsonString,  // a quoted JSON string: its unquoted text
  jsonValue,   // any JSON value, posted as that value (`page post-value`)
};

// What an expectation looks for; `expect within DURATION FORM …` waits for any of them.
enum class ExpectForm : std::uint8_t {
  line,      // expect TEXT, expect matching REGEX: a line after the last match
  next,      // the line right after the last match
  same,      // the line the last match is on
  count,     // exactly N lines after the last match
  no,        // no line after the last match
  anywhere,  // any line since the run began
  page,      // expect within D page EXPR: an expression of the page shown is truthy
};

// One parsed command. Only the fields its command uses are set.
struct Command {
  int line = 0;                       // 1-based line in its file
  std::string source;                 // the line as written, without surrounding blanks
  const CommandSpec* spec = nullptr;  // which command it is (commands/Commands.h)
  // Its words, such as "call answer"; empty for a command that was not parsed.
  std::string_view name() const;

  Duration duration{};        // wait, call action-timeout, call latency, network latency
  std::string text;           // host, URL, alert title, bundle id or key, expected text, said text
  bool none = false;          // bundle id none, bundle info KEY none
  platform::JSONValue value;  // bundle info value
  Template payload;           // push voip, page post, page post-value, page run
  PayloadKind payloadKind = PayloadKind::text;
  std::optional<platform::UUID> uuid;  // call answer/decline/end
  std::vector<std::uint8_t> token;     // push token HEX
  bool randomToken = false;            // push token random
  platform::IncomingCallError refusal = platform::IncomingCallError::unknown;
  platform::Error error;  // load fail
  LinkTarget target = LinkTarget::mainFrame;
  platform::FrameInfo frame;  // page post, page post-value
  std::string file;           // page serve: the file as written in the scenario
  std::string script;         // page serve: its JavaScript, read when the scenario is parsed
  std::size_t count = 0;      // expect count
  ExpectForm form = ExpectForm::line;         // an expectation's
  std::uint64_t seed = 0;                     // use seed
  TimePoint start{};                          // use start
  std::shared_ptr<const std::regex> pattern;  // expect matching: compiled when it is parsed
};

// What a scenario declares at its top (`use seed`, `use start`, `use page`, …), so that it replays
// by itself; the line of each declaration, for messages.
struct Declarations {
  std::optional<std::uint64_t> seed;
  int seedLine = 0;
  std::optional<TimePoint> start;
  int startLine = 0;
  struct Page {
    int line = 0;
    std::string url;     // as written
    std::string file;    // as written
    std::string script;  // its JavaScript, read when the scenario is parsed
  };
  std::vector<Page> pages;
  // `use page-errors`: the page's uncaught errors are lines of the world's, not failures.
  int pageErrorsLine = 0;  // 0: not declared
};

// Where a command's line is in its script's text. A script keeps its text and these, not its
// commands parsed: a long scenario is parsed again line by line as it plays, so that its memory
// is its text, not a command of every line.
struct CommandLine {
  std::size_t offset = 0;
  std::uint32_t length = 0;
  int line = 0;  // 1-based
};

// What the expectations of a script read, known before it plays, so that the run forgets what no
// command to come reads: for each, the number of its last command (counted as `Script::lines`).
struct ExpectationUses {
  std::optional<std::size_t> lastExpect;    // any expectation that starts from the last match
  std::optional<std::size_t> lastAnywhere;  // `expect anywhere`: reads since the run began
  std::map<std::string, std::size_t, std::less<>> lastExpectNo;  // each `expect no` text
};

struct Script {
  std::string name;    // the file name used in messages
  std::string text;    // the scenario as read, without a byte-order mark
  std::string folder;  // the files `page serve` names are relative to it
  platform::AppProfile app;
  std::vector<CommandLine> lines;  // the commands, without the declarations
  Declarations declared;
  ExpectationUses uses;
  // What each `page serve` file held when the script was parsed, by file as written.
  std::map<std::string, std::string, std::less<>> pageScripts;

  std::size_t size() const { return lines.size(); }
  // The command at `index`, parsed again. Absent, with the message in `error`, only when what it
  // reads changed since the script was parsed (a `page serve` file that is gone).
  std::optional<Command> command(std::size_t index, std::string* error) const;
  // Every command, parsed again: for tools that look at a script whole, never for playing it.
  std::vector<Command> commands() const;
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

// Parses a whole scenario for the app `app` describes (its hosts are the defaults and examples).
// `name` is the file name errors carry; the files `page serve` names are read relative to its
// folder. A UTF-8 byte-order mark at the start is skipped.
ParseResult parse(std::string_view text, std::string name, const platform::AppProfile& app);
// Parses one line (the interactive prompt uses it). Absent for a blank or comment line. Files that
// `page serve` names are read relative to `folder` (the working folder when empty), unless
// `scriptsRead` holds them already.
std::optional<Command> parseLine(
    std::string_view line, int lineNumber, std::string* error, const platform::AppProfile& app,
    std::string_view folder = {},
    const std::map<std::string, std::string, std::less<>>* scriptsRead = nullptr);

// `text` without the UTF-8 byte-order mark some editors put at the start of a file.
std::string_view withoutByteOrderMark(std::string_view text);

// The commands, for help texts, in the order they are listed.
struct CommandHelp {
  std::string_view usage;
  std::string_view summary;
};
std::vector<CommandHelp> commandHelp();

// Where the message bodies `page post` sends come from when the line names no origin: the
// service's https origin, main frame.
platform::FrameInfo defaultPageFrame(const platform::AppProfile& app);

}  // namespace velto::sim::scenario
