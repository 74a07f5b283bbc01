#include "sim/scenario/Output.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "sim/scenario/Scenario.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim::scenario {

std::optional<Format> parseFormat(std::string_view name) {
  if (name == "text") {
    return Format::text;
  }
  if (name == "jsonl") {
    return Format::jsonl;
  }
  if (name == "mermaid") {
    return Format::mermaid;
  }
  return std::nullopt;
}

std::string seedLine(Format format, std::uint64_t seed, std::string_view scenario,
                     TimePoint start) {
  // The default start goes unsaid, so that timelines recorded before the start was shown stay.
  const bool startShown = start != TimePoint(kDefaultStart);
  if (format == Format::jsonl) {
    boost::json::object object{{"scenario", scenario}, {"seed", seed}};
    if (startShown) {
      object["start"] = formatUtcTime(start);
    }
    return boost::json::serialize(object);
  }
  if (startShown) {
    return fmt::format("seed {}  start {}", seed, formatUtcTime(start));
  }
  return fmt::format("seed {}", seed);
}

std::string formatEvent(Format format, const TraceEvent& event) {
  return format == Format::jsonl ? Trace::formatJson(event) : Trace::lineOf(event);
}

namespace {

// Cuts `text` to at most `limit` code points, marking the cut.
std::string clip(std::string_view text, std::size_t limit) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (points == limit) {
        return std::string(text.substr(0, i)) + "…";
      }
      ++points;
    }
  }
  return std::string(text);
}

// A field's value is cut only past this many code points: a message body or a script call is
// read whole up to there.
constexpr std::size_t kFieldLimit = 160;

// "00:01.250 reportNewIncomingCall", then each field on a line of its own, so that a long field
// neither widens the diagram past reading nor is cut before the part that matters.
std::string label(const TraceEvent& event) {
  std::string text = mermaidEscape(text::time(event.at) + " " + event.event);
  for (const auto& field : event.fields) {
    text += "<br/>" + mermaidEscape(field.key.str() + "=" + clip(field.value.str(), kFieldLimit));
  }
  return text;
}

// What the app calls to make and dress its web view: the same dozen lines at every launch, which a
// reader of the diagram can leave out.
bool isWebViewSetUp(const TraceEvent& event) {
  if (event.area != area::web || event.direction != Direction::toPlatform) {
    return false;
  }
  const std::string_view name = event.event;
  return name == event::web::makeWebView || name == event::web::addScriptMessageHandler ||
         name.starts_with("set") || name.starts_with("scrollView set");
}

}  // namespace

std::string_view mermaidParticipant(std::string_view areaName) {
  if (areaName == area::push) {
    return "push";
  }
  if (areaName == area::call) {
    return "calls";
  }
  if (areaName == area::web || areaName == area::page) {
    return "page";
  }
  return "system";
}

std::string mermaidEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n':
      case '\r':
      case '\t':
        out += ' ';
        break;
      // Mermaid ends a statement at `;` and reads `#…;` as a character code; the rest would be
      // taken for markup.
      case '#':
        out += "#35;";
        break;
      case ';':
        out += "#59;";
        break;
      case '<':
        out += "#60;";
        break;
      case '>':
        out += "#62;";
        break;
      case '&':
        out += "#38;";
        break;
      case '"':
        out += "#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

std::string mermaidHeader(std::uint64_t seed, TimePoint start) {
  std::string out = "```mermaid\nsequenceDiagram\n";
  out += fmt::format("  %% {}\n", seedLine(Format::text, seed, {}, start));
  out +=
      "  participant push as push service\n"
      "  participant calls as call screen\n"
      "  participant app\n"
      "  participant page\n"
      "  participant system\n";
  return out;
}

std::string mermaidEvent(const TraceEvent& event, bool setUpShown) {
  if (!setUpShown && isWebViewSetUp(event)) {
    return {};
  }
  const auto where = mermaidParticipant(event.area);
  switch (event.direction) {
    case Direction::toPlatform:
      return fmt::format("  app->>{}: {}\n", where, label(event));
    case Direction::toApp:
      return fmt::format("  {}->>app: {}\n", where, label(event));
    case Direction::world:
      if (event.area == kNoteArea) {
        // A heading of the scenario's own: across the whole diagram.
        return fmt::format("  Note over push,system: {}\n",
                           mermaidEscape(clip(text::time(event.at) + " " + event.event, 160)));
      }
      return fmt::format("  Note over {}: {}\n", where, label(event));
    case Direction::violation:
      return fmt::format("  rect rgb(255, 210, 210)\n  Note over app,{}: !! {}\n  end\n", where,
                         label(event));
    case Direction::failure:
      return fmt::format("  rect rgb(255, 210, 210)\n  Note over {}: ✗ {}\n  end\n", where,
                         label(event));
  }
  return {};
}

}  // namespace

std::string runHeader(Format format, std::uint64_t seed, std::string_view scenario,
                      TimePoint start) {
  if (format == Format::mermaid) {
    return mermaidHeader(seed, start);
  }
  return seedLine(format, seed, scenario, start) + "\n";
}

std::string eventOutput(Format format, const TraceEvent& event, bool setUpShown) {
  if (format == Format::mermaid) {
    return mermaidEvent(event, setUpShown);
  }
  return formatEvent(format, event) + "\n";
}

std::string_view runFooter(Format format) {
  return format == Format::mermaid ? "```\n" : "";
}

std::string resultRecord(std::string_view scenario, bool passed, std::size_t errors) {
  const boost::json::object record{
      {"result", passed ? "pass" : "fail"},
      {"scenario", scenario},
      {"errors", errors},
  };
  return boost::json::serialize(record) + "\n";
}

std::string formatMermaid(const TraceEvents& events, std::uint64_t seed, TimePoint start,
                          bool setUpShown) {
  std::string out = mermaidHeader(seed, start);
  for (const auto& event : events) {
    out += mermaidEvent(event, setUpShown);
  }
  out += runFooter(Format::mermaid);
  return out;
}

}  // namespace velto::sim::scenario
