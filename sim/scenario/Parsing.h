// What the scenario commands' parsers share: a cursor over the line's words, failing a line with
// its message, and the arguments several commands take (durations, JSON, quoted text).
// The scenario's own rooms use it; nothing outside sim/scenario/ should.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation.h"
#include "sim/foundation/RunLoop.h"
#include "sim/scenario/Values.h"

namespace velto::sim::scenario {

inline constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view text);

// Walks a line word by word; what is left can be taken whole.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : line_(line) {}

  std::string_view word();
  std::string_view peekWord() const;
  std::string_view rest();
  // Where the rest starts in the line (0-based), for column numbers.
  std::size_t restOffset();
  bool atEnd();

 private:
  void skipBlanks();
  std::string_view line_;
  std::size_t at_ = 0;
};

// A failed line: the parser catches it and reports the message with the line.
struct LineError {
  std::string message;
};

[[noreturn]] void fail(std::string message);

// "a, b or c".
std::string join(const std::vector<std::string>& words, std::string_view last = " or ");

// "unknown X 'w'; did you mean 'y'?" or the list of what is allowed.
[[noreturn]] void failChoice(std::string_view what, std::string_view word,
                             const std::vector<std::string>& choices, std::string_view prefix = "");

// Fails the line unless nothing follows `command` (the line as read so far).
void expectEnd(Cursor& cursor, std::string_view command);

// A quoted JSON string's text; absent when `text` is not one whole JSON string.
std::optional<std::string> unquote(std::string_view text);
// Text that may be quoted: the quotes keep leading words or blanks that would otherwise be read.
std::string maybeQuoted(std::string_view text, std::string_view what);

// The deepest nesting of arrays and objects a scenario's JSON may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonSpan {
  std::size_t length = 0;  // of the JSON text, without the blanks after it
  platform::JSONValue value;
};
// Reads the JSON value at the start of `probe`. `column` is where `probe` starts on the line;
// `whole`: nothing may follow the value.
JsonSpan readJson(std::string_view probe, std::size_t column, bool whole);

Template makeTemplate(std::string text);
// A payload's JSON when its command runs: the parser checked its shape, and expanding
// placeholders only puts digits where digits were, so this cannot fail.
platform::JSONValue expandedJson(const std::string& text);

// The one duration argument of `command`, with nothing after it.
Duration durationArgument(Cursor& cursor, std::string_view command);

// The words of `text`.
std::vector<std::string_view> words(std::string_view text);

}  // namespace velto::sim::scenario
