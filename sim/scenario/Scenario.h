// The scenario language: what the outside world does to the simulated phone, one command a line.
// This header parses it, looking each command up in the command tables (commands/Commands.h);
// the runner (Runner.h) plays it on a device.
#pragma once

#include <cstdint>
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
  std::uint64_t seed = 0;     // use seed
  TimePoint start{};          // use start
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

struct Script {
  std::string name;               // the file name used in messages
  std::vector<Command> commands;  // without the declarations
  Declarations declared;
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
// `page serve` names are read relative to `folder` (the working folder when empty).
std::optional<Command> parseLine(std::string_view line, int lineNumber, std::string* error,
                                 const platform::AppProfile& app, std::string_view folder = {});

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
