// The three forms a run's timeline is printed in: the text timeline, JSON lines for tools, and a
// Mermaid sequence diagram for people reading Markdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/trace/Trace.h"

namespace velto::sim::scenario {

enum class Format { text, jsonl, mermaid };

// The area of the lines a scenario's `say` prints.
inline constexpr std::string_view kNoteArea = "note";

std::optional<Format> parseFormat(std::string_view name);

// The first line of a trace, which is what it takes to play the run again: "seed 1" (text) or
// {"scenario":…,"seed":1} (jsonl), and the start when it is not the default one,
// "seed 1  start 2026-03-01T09:00:00Z" or {…,"start":"2026-03-01T09:00:00Z"}. Mermaid carries the
// text form as a comment inside the diagram instead.
std::string seedLine(Format format, std::uint64_t seed, std::string_view scenario, TimePoint start);
// One event as a line of `format` (text or jsonl), without the newline.
std::string formatEvent(Format format, const TraceEvent& event);

// A run's output in pieces, so that it can be written as the events come: what comes before the
// first event (the seed line; for Mermaid the diagram's start), each event's lines with their
// newlines, and what ends it (for Mermaid the diagram's end).
std::string runHeader(Format format, std::uint64_t seed, std::string_view scenario,
                      TimePoint start);
// `setUpShown` off, Mermaid leaves out the calls that make and dress the web view.
std::string eventOutput(Format format, const TraceEvent& event, bool setUpShown = true);
std::string_view runFooter(Format format);
// The JSON-lines record that ends a run once its result is known, with its newline:
// {"result":"pass"|"fail","scenario":PATH,"errors":N}, N the messages of what went wrong.
std::string resultRecord(std::string_view scenario, bool passed, std::size_t errors);

// A fenced Markdown block holding a `sequenceDiagram`: participants push service, call screen,
// app, page and system; an arrow for every call across the boundary, a note for what the world
// does, a red note for each broken rule or failure. An event's fields are lines of its text.
std::string formatMermaid(const TraceEvents& events, std::uint64_t seed, TimePoint start,
                          bool setUpShown = true);

// Where an event's area lives in the diagram ("push", "calls", "page" or "system").
std::string_view mermaidParticipant(std::string_view area);
// Text made safe for a Mermaid message or note (no line breaks, `#`, `;`, `<`, `>`, `&`, `"`);
// the diagram's own line breaks are `<br/>`, put in after.
std::string mermaidEscape(std::string_view text);

}  // namespace velto::sim::scenario
