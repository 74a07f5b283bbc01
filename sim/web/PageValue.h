// The tool's look at the page shown (`page eval`, `expect within D page EXPR`): an expression
// evaluated in the page's own world, outside the app's scripts, and what came of it. Both engines
// run the same wrapper, so a value reads the same on either, and only the wrapper's one JSON text
// crosses from a back end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::sim {

struct PageValue {
  enum class Outcome {
    value,   // `text` is the value as the timeline shows it
    thrown,  // `text` is the exception
    notRun,  // `text` says why nothing ran (no page, no answer)
  };
  Outcome outcome = Outcome::notRun;
  std::string text;
  bool truthy = false;  // the value is truthy in JavaScript

  bool holds() const { return outcome == Outcome::value && truthy; }
  // The exception is a syntax error: trying again cannot help.
  bool unparsable() const {
    return outcome == Outcome::thrown && std::string_view(text).starts_with("SyntaxError");
  }
};

// What a back end hands back: the wrapper's answer, or nothing when it could not run it (`why`).
struct ToolAnswer {
  std::optional<std::string> json;
  std::string why;
};
using ToolAnswered = std::function<void(ToolAnswer)>;

// A script whose completion value is a JSON text telling `expression`'s value or exception. The
// expression is evaluated as a global script of the page (indirect eval), so a syntax error in it
// is an exception like any other, not a page error.
std::string toolEvaluationScript(std::string_view expression);

// The outcome the wrapper's answer tells; a longer value or exception is cut at `limit` bytes.
PageValue readToolAnswer(const ToolAnswer& answer, std::size_t limit = 300);

}  // namespace velto::sim
