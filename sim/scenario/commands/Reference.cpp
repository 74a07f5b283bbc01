/*
 * Writes the commands' descriptions as Markdown tables and puts them into a document between pairs
 * of marker lines. withReference copies the document line by line; at an opening marker it writes
 * the section afresh and skips the old text up to the matching end. The new text carries both
 * markers again, so the result can be fed back in for the next update. Mistakes are gathered in
 * `problems` while the walk goes on, so a caller must look there before it uses the text.
 */
#include "sim/scenario/commands/Reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velto::sim::scenario {

namespace {

constexpr std::string_view kBegin = "<!-- commands: ";
constexpr std::string_view kEnd = "<!-- end of commands: ";

// The name is followed by a space, where markerName stops reading, so a section name must not
// contain one.
std::string beginMarker(std::string_view name) {
  return fmt::format("{}{} (made from sim/scenario/commands by `make docs`: edit the entries) -->",
                     kBegin, name);
}

std::string endMarker(std::string_view name) {
  return fmt::format("{}{} -->", kEnd, name);
}

// A table cell: its text, with the column separator escaped.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A bare separator would start a new column: 'HEX|random' becomes 'HEX\|random'.
    if (c == '|') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string sectionText(const ReferenceSection& section, const std::vector<CommandSpec>& specs) {
  std::string rows;
  std::string examples;
  for (const auto& spec : specs) {
    if (spec.section != section.name) {
      continue;
    }
    // A command with forms gets one row for each form and its usage line is left out; otherwise
    // usage and details make a single row.
    if (spec.forms.empty()) {
      rows += fmt::format("| `{}` | {} |\n", cell(spec.usage), cell(spec.details));
    }
    for (const auto& form : spec.forms) {
      rows += fmt::format("| `{}` | {} |\n", cell(form.form), cell(form.text));
    }
    for (const auto example : spec.examples) {
      examples += fmt::format("{}\n", example);
    }
  }
  std::string out = fmt::format("{}\n\n| {} | {} |\n|---|---|\n{}", beginMarker(section.name),
                                section.subject, section.outcome, rows);
  if (!examples.empty()) {
    out += fmt::format("\n```\n{}```\n", examples);
  }
  return out + fmt::format("\n{}\n", endMarker(section.name));
}

// The section's name in a marker line beginning with `prefix`.
std::string_view markerName(std::string_view line, std::string_view prefix) {
  auto rest = line.substr(prefix.size());
  // Without a space find() gives npos, and the minimum then takes the whole rest of the line. The
  // result is a view into the line.
  return rest.substr(0, std::min(rest.find(' '), rest.size()));
}

}  // namespace

std::string referenceText(const ReferenceSection& section) {
  return sectionText(section, commands());
}

ReferenceUpdate withReference(std::string_view document, std::string_view name,
                              const std::vector<CommandSpec>& specs,
                              const std::vector<ReferenceSection>& sections) {
  ReferenceUpdate update;
  auto& problems = update.problems;
  // Returns the end iterator for an unknown name, so callers compare before they dereference.
  const auto findSection = [&](std::string_view wanted) {
    return std::find_if(sections.begin(), sections.end(),
                        [&](const auto& section) { return section.name == wanted; });
  };
  for (const auto& spec : specs) {
    if (findSection(spec.section) == sections.end()) {
      problems.push_back(fmt::format(
          "the command '{}' is in the section '{}', which referenceSections() does not list",
          spec.words, spec.section));
    }
    // Equal answers mean that both are empty or both are filled, and either is a mistake.
    if (spec.details.empty() == spec.forms.empty()) {
      problems.push_back(
          fmt::format("the command '{}' needs either its details or its forms", spec.words));
    }
  }

  std::set<std::string_view> placed;
  std::size_t lineNumber = 0;
  // Empty while ordinary text is being copied.
  std::string_view open;  // the section whose generated text is being skipped
  std::size_t openedAt = 0;
  for (std::size_t at = 0; at < document.size();) {
    const auto end = std::min(document.find('\n', at), document.size());
    const auto line = document.substr(at, end - at);
    // The last line may have no newline; the limit keeps `next` inside the document and lets the
    // loop end.
    const auto next = std::min(end + 1, document.size());
    ++lineNumber;
    if (!open.empty()) {
      // Only the end of the same section closes it; an end line with another name is skipped like
      // the old text.
      if (line.starts_with(kEnd) && markerName(line, kEnd) == open) {
        open = {};
      } else if (line.starts_with(kBegin)) {
        problems.push_back(fmt::format("{}:{}: the section '{}' opened at line {} has no end", name,
                                       lineNumber, open, openedAt));
        open = {};
      }
      at = next;
      continue;
    }
    if (line.starts_with(kBegin)) {
      const auto section = markerName(line, kBegin);
      const auto found = findSection(section);
      if (found == sections.end()) {
        // insert() reports a name that is already there, so a repeated section is written only at
        // its first place.
        problems.push_back(
            fmt::format("{}:{}: no command is in a section '{}'", name, lineNumber, section));
      } else if (!placed.insert(found->name).second) {
        problems.push_back(
            fmt::format("{}:{}: the section '{}' stands twice", name, lineNumber, section));
      } else {
        update.text += sectionText(*found, specs);
      }
      // Set after an error as well, so the old text of an unknown or repeated section is skipped
      // and its end line is not reported as unopened.
      open = found == sections.end() ? section : found->name;
      openedAt = lineNumber;
    } else if (line.starts_with(kEnd)) {
      problems.push_back(
          fmt::format("{}:{}: '{}' ends a section that was not opened", name, lineNumber, line));
    } else {
      // Copied up to `next`, so the line keeps its newline, or its lack of one at the end.
      update.text += document.substr(at, next - at);
    }
    at = next;
  }
  if (!open.empty()) {
    problems.push_back(fmt::format("{}:{}: the section '{}' has no end line '{}'", name, openedAt,
                                   open, endMarker(open)));
  }
  // A section without markers would otherwise vanish from the document unnoticed.
  for (const auto& section : sections) {
    if (!placed.contains(section.name)) {
      problems.push_back(fmt::format(
          "{}: no place for the section '{}': put the lines '{}' and '{}' where its table "
          "belongs",
          name, section.name, beginMarker(section.name), endMarker(section.name)));
    }
  }
  return update;
}

}  // namespace velto::sim::scenario
