/*
 * Turns the results of played scenarios into a folder of static HTML pages: an index of the
 * entries and a page for each with its timeline and an SVG sequence diagram. Both kinds of page
 * start from reportLines, which splits a timeline's text into columns that the row and diagram
 * builders then draw. File names come from entryNames and pageName, computed separately for the
 * index's links and for the files written, so both must be given the same entries in the same
 * order. writeReport drives it all: it checks the folder, writes the pages into a temporary folder
 * beside it, and renames that into place last.
 */
#include "sim/cli/Report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "sim/scenario/Output.h"

namespace velto::sim::cli {

namespace fs = std::filesystem;

namespace {

// Escapes both kinds of quote as well, so the result fits element text and quoted attribute values
// alike. Apply it once, where the text enters the markup: a second pass would turn "&lt;" into
// "&amp;lt;" and show the entity itself.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A relative path as a URL's path: each byte outside the unreserved ones and '/' as %XX, so
// that a '#', '?' or space in a file name still names the file.
std::string urlPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    // A plain char may be negative, which isalnum does not accept and which would not print as two
    // hex digits. As an unsigned byte, 0xE9 becomes "%E9"; a character of several bytes becomes
    // one such group per byte.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// The words on an entry's badge. The switch has no default, so a compiler can point out a new kind
// that has no case; the empty string after it covers only a value outside the enumeration.
const char* kindName(ReportEntry::Kind kind) {
  switch (kind) {
    case ReportEntry::Kind::passed:
      return "passed";
    case ReportEntry::Kind::failed:
      return "failed";
    case ReportEntry::Kind::error:
      return "cannot run";
    case ReportEntry::Kind::skipped:
      return "not played";
  }
  return "";
}

// The class a row or badge takes: passed, failed (a failure or a file that cannot run), skipped.
const char* kindClass(ReportEntry::Kind kind) {
  switch (kind) {
    case ReportEntry::Kind::passed:
      return "passed";
    case ReportEntry::Kind::failed:
    case ReportEntry::Kind::error:
      return "failed";
    case ReportEntry::Kind::skipped:
      return "skipped";
  }
  return "";
}

// The kind of a timeline line, for its colour: call, return, world, rule (!!) or failure (✗).
const char* arrowClass(std::string_view arrow) {
  // The whole string is compared, so an arrow with anything around it would fall through to
  // "world". The names returned here are the row classes that the style sheet colours.
  if (arrow == "→") {
    return "call";
  }
  if (arrow == "←") {
    return "return";
  }
  if (arrow == "!!") {
    return "rule";
  }
  if (arrow == "✗") {
    return "failure";
  }
  return "world";
}

// Whether a line counts as a broken rule or a failure. It picks the rows repeated on the index and
// the boxes drawn in red in the diagram.
bool failsRun(const ReportLine& line) {
  return line.arrow == "!!" || line.arrow == "✗";
}

// The entries' names in the run's files: those they were given, or made from their paths.
std::vector<std::string> entryNames(const std::vector<ReportEntry>& entries) {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    paths.push_back(entry.path);
  }
  // One entry without a name is enough for every name to be made from the paths. Given and made
  // names are never mixed, since a made one knows nothing of the given ones and could collide with
  // them.
  if (std::any_of(names.begin(), names.end(), [](const auto& name) { return name.empty(); })) {
    return runNames(paths);
  }
  return names;
}

// The page of the entry named `names[index]`: its name, or for "index" (the index's own page)
// the first "index-N" no entry is named.
std::string pageName(const std::vector<std::string>& names, std::size_t index) {
  const auto& name = names[index];
  if (name != "index") {
    return name + ".html";
  }
  // Needs the full list of names, not just this one. With entries "index" and "index-2", the first
  // gets "index-3.html", because "index-2.html" belongs to the second. The search ends because the
  // list is finite.
  for (std::size_t n = 2;; ++n) {
    auto page = fmt::format("index-{}", n);
    if (std::find(names.begin(), names.end(), page) == names.end()) {
      return page + ".html";
    }
  }
}

// The timeline's first line, which is what it takes to play the run again ("seed 1", with its
// start when it is not the default), shown beside the result; empty when there is none.
std::string replayLine(std::string_view timeline) {
  // Without a newline, find gives npos and the whole text is taken as the first line. Only a line
  // that starts with "seed " is shown, so a timeline that opens with an event adds nothing to the
  // header.
  const auto first = timeline.substr(0, timeline.find('\n'));
  if (!first.starts_with("seed ")) {
    return {};
  }
  return fmt::format(" <span class=\"time\">· {}</span>", htmlEscape(first));
}

std::string duration(double seconds) {
  return fmt::format("{:.1f} s", seconds);
}

// The report's look, after the test reports CI users know: light, quiet, status in colour.
constexpr std::string_view kStyle = R"(
body { font: 14px/1.45 system-ui, sans-serif; margin: 0; color: #1f2328; background: #f6f8fa; }
header { background: #fff; border-bottom: 1px solid #d0d7de; padding: 16px 24px; }
header h1 { font-size: 20px; margin: 0 0 6px; }
main { padding: 16px 24px; }
a { color: #0969da; text-decoration: none; } a:hover { text-decoration: underline; }
.badge { display: inline-block; border-radius: 10px; padding: 0 8px; font-size: 12px;
  font-weight: 600; color: #fff; }
.badge.passed { background: #1a7f37; } .badge.failed { background: #cf222e; }
.badge.skipped { background: #6e7781; }
.filters button { border: 1px solid #d0d7de; background: #fff; border-radius: 6px;
  padding: 2px 10px; margin-right: 4px; cursor: pointer; }
.filters button.on { background: #ddf4ff; border-color: #54aeff; }
.filters input { border: 1px solid #d0d7de; border-radius: 6px; padding: 2px 8px; margin: 0 8px; }
.scenario { background: #fff; border: 1px solid #d0d7de; border-radius: 6px; margin: 8px 0; }
.scenario summary { padding: 8px 12px; cursor: pointer; display: flex; gap: 10px;
  align-items: center; }
.scenario summary .name { flex: 1; font-weight: 600; }
.scenario summary .time { color: #656d76; }
.scenario .body { padding: 0 12px 12px; }
pre { background: #f6f8fa; border: 1px solid #d0d7de; border-radius: 6px; padding: 8px;
  overflow-x: auto; white-space: pre-wrap; }
pre.errors { background: #ffebe9; border-color: #ff8182; }
section { background: #fff; border: 1px solid #d0d7de; border-radius: 6px; margin: 12px 0;
  padding: 8px 12px; }
section h2 { font-size: 16px; margin: 4px 0 8px; }
table.timeline { border-collapse: collapse; width: 100%;
  font: 12px/1.4 ui-monospace, monospace; }
table.timeline td { padding: 1px 6px; vertical-align: top; border-bottom: 1px solid #eaeef2; }
table.timeline td.fields { word-break: break-all; color: #57606a; }
tr.call td.arrow { color: #0969da; } tr.return td.arrow { color: #8250df; }
tr.world td.arrow { color: #6e7781; }
tr.rule, tr.failure { background: #ffebe9; font-weight: 600; }
tr.rule td.arrow, tr.failure td.arrow { color: #cf222e; }
td.area span { border-radius: 4px; padding: 0 4px; }
.area-push { background: #fff8c5; } .area-call { background: #dafbe1; }
.area-app { background: #ddf4ff; } .area-web, .area-page { background: #fbefff; }
.area-ui { background: #ffefd6; } .area-system { background: #eaeef2; }
.area-note { background: #fff1e5; } .area-net { background: #e6f6f4; }
.areas label { margin-right: 10px; white-space: nowrap; }
.diagram { overflow-x: auto; }
.artifacts img { max-width: 420px; border: 1px solid #d0d7de; display: block; margin: 8px 0; }
)";

// Filters on the index (all, passed, failed; a part of the name) and the timeline (by area); no
// library needed.
constexpr std::string_view kScript = R"(
var shown = 'all';
function showScenarios() {
  var search = document.querySelector('.filters input');
  var text = search ? search.value.toLowerCase() : '';
  document.querySelectorAll('.scenario').forEach(function (s) {
    var name = s.querySelector('.name').textContent.toLowerCase();
    s.hidden = (shown !== 'all' && !s.classList.contains(shown)) || name.indexOf(text) < 0;
  });
}
document.querySelectorAll('.filters button').forEach(function (button) {
  button.addEventListener('click', function () {
    document.querySelectorAll('.filters button').forEach(function (b) {
      b.classList.toggle('on', b === button);
    });
    shown = button.dataset.show;
    showScenarios();
  });
});
document.querySelectorAll('.filters input').forEach(function (search) {
  search.addEventListener('input', showScenarios);
});
document.querySelectorAll('.areas input').forEach(function (box) {
  box.addEventListener('change', function () {
    document.querySelectorAll('tr[data-area="' + box.value + '"]').forEach(function (row) {
      row.hidden = !box.checked;
    });
  });
});
)";

// Wraps a body in a complete document. The title is escaped here and must come raw, while the body
// is inserted as it is and must already be escaped. Style and script are passed as arguments, so
// their braces are not read as format fields. The script comes after the body because it looks up
// its buttons and boxes as soon as it runs.
std::string page(std::string_view title, const std::string& body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n{}<script>{}</script>\n</body>\n"
      "</html>\n",
      htmlEscape(title), kStyle, body, kScript);
}

// One event as a table row. The row's data-area must equal the value of the area's checkbox, as
// the script finds the rows to hide by it; the row class sets the colour.
std::string timelineRow(const ReportLine& line) {
  return fmt::format(
      "<tr class=\"{}\" data-area=\"{}\"><td class=\"time\">{}</td><td class=\"area\"><span "
      "class=\"area-{}\">{}</span></td><td class=\"arrow\">{}</td><td "
      "class=\"event\">{}</td><td class=\"fields\">{}</td></tr>\n",
      arrowClass(line.arrow), htmlEscape(line.area), htmlEscape(line.time), htmlEscape(line.area),
      htmlEscape(line.area), htmlEscape(line.arrow), htmlEscape(line.event),
      htmlEscape(line.fields));
}

// The rows that made a run fail, for the index. With none it returns an empty string rather than
// an empty table, so the caller can append the result without a test.
std::string failingLines(const std::vector<ReportLine>& lines) {
  std::string rows;
  for (const auto& line : lines) {
    if (failsRun(line)) {
      rows += timelineRow(line);
    }
  }
  return rows.empty() ? std::string() : "<table class=\"timeline\">\n" + rows + "</table>\n";
}

// What --artifacts kept of the scenario, as links (and the screenshot shown).
std::string artifactsSection(const std::string& stem,
                             const std::optional<ReportArtifacts>& artifacts) {
  if (!artifacts) {
    return {};
  }
  struct Kind {
    const char* suffix;
    const char* what;
  };
  constexpr Kind kKinds[] = {{".png", "screenshot"},
                             {".dom.html", "the page's document"},
                             {".console.txt", "the page's console"},
                             {".trace", "the timeline"}};
  std::string items;
  std::string image;
  for (const auto& kind : kKinds) {
    // The stem has to be the name the run's artifacts were saved under: "login" looks for
    // "login.png", "login.dom.html" and so on.
    const auto name = stem + kind.suffix;
    std::error_code error;
    // With the error code passed, a missing file is simply skipped instead of throwing, so only
    // what is really on disk gets a link.
    if (!fs::is_regular_file(artifacts->folder / name, error)) {
      continue;
    }
    // The file is looked for through `folder` but linked through `fromReport`, the way from the
    // finished report to it. The path is encoded as a URL first and escaped for the attribute
    // second.
    const auto href = htmlEscape(urlPath((artifacts->fromReport / name).generic_string()));
    items +=
        fmt::format("<li><a href=\"{}\">{}</a> ({})</li>\n", href, htmlEscape(name), kind.what);
    if (std::string_view(kind.suffix) == ".png") {
      image = fmt::format("<img src=\"{}\" alt=\"the screen when the run failed\">\n", href);
    }
  }
  if (items.empty()) {
    return {};
  }
  return fmt::format(
      "<section class=\"artifacts\"><h2>Artifacts</h2>\n{}<ul>\n{}</ul>\n</section>\n", image,
      items);
}

// Whether `folder` holds nothing but pages, as a report of this tool's leaves it: one that holds
// anything else (someone's files put there since) is not replaced.
bool onlyPages(const std::string& folder) {
  std::error_code error;
  // Looks at the top level only; a subfolder already fails the regular file test. An empty folder
  // passes. A folder that is missing or cannot be listed sets `error` and gives false, which
  // leaves the decision to reportFolderProblem.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || it->path().extension() != ".html") {
      return false;
    }
  }
  return !error;
}

}  // namespace

// Reads a timeline's text back into columns. "00:00 app → open  id=1" gives time "00:00", area
// "app", arrow "→", event "open" and fields "id=1". The event ends at two spaces, so single spaces
// inside it are kept.
std::vector<ReportLine> reportLines(std::string_view timeline) {
  std::vector<ReportLine> lines;
  // Cuts the text before the separator off the front of `rest`, then drops all spaces that follow,
  // so columns padded to a width read the same as unpadded ones. Without the separator it takes
  // everything and leaves `rest` empty.
  auto field = [](std::string_view& rest, std::string_view separator) {
    const auto end = rest.find(separator);
    auto taken = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    while (rest.starts_with(' ')) {
      rest.remove_prefix(1);
    }
    return std::string(taken);
  };
  while (!timeline.empty()) {
    const auto end = timeline.find('\n');
    std::string_view rest = timeline.substr(0, end);
    // Moves past the newline before the line is examined, so the `continue` below cannot loop
    // forever. A final newline leaves an empty view and adds no extra line.
    timeline = end == std::string_view::npos ? std::string_view{} : timeline.substr(end + 1);
    // An event line starts with a digit and has two adjacent spaces somewhere. Other lines are
    // taken as the continuation of the event before.
    const bool event = !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0 &&
                       rest.find("  ") != std::string_view::npos;
    if (!event) {
      if (!lines.empty() && !rest.empty()) {
        // A continuation keeps its line break inside the fields, so a value of several lines stays
        // with its event. Empty lines are dropped.
        lines.back().fields += "\n" + std::string(rest);
      }
      continue;  // the seed line, before any event
    }
    ReportLine line;
    line.time = field(rest, " ");
    line.area = field(rest, " ");
    line.arrow = field(rest, " ");
    line.event = field(rest, "  ");
    line.fields = std::string(rest);
    lines.push_back(std::move(line));
  }
  return lines;
}

// "a/login.scenario" becomes "login". A file called just ".scenario" keeps its name, as the
// extension is removed only when something remains, and a path that ends in "/" has no file name
// and becomes "scenario".
std::string reportStem(std::string_view scenario) {
  auto name = fs::path(std::string(scenario)).filename().string();
  constexpr std::string_view kExtension = ".scenario";
  if (name.size() > kExtension.size() && name.ends_with(kExtension)) {
    name.resize(name.size() - kExtension.size());
  }
  return name.empty() ? std::string("scenario") : name;
}

// Gives each scenario a distinct name, in the order and number of the input. The first file with a
// stem keeps it and later ones get a number.
std::vector<std::string> runNames(const std::vector<std::string>& scenarios) {
  // All stems are reserved before any number is given out, so a made name cannot take a real
  // file's. For a/login, b/login and login-2 the names are "login", "login-3" and "login-2": the
  // second file skips 2 because the third one owns it.
  std::set<std::string> taken;
  for (const auto& scenario : scenarios) {
    taken.insert(reportStem(scenario));
  }
  std::set<std::string> used;
  std::vector<std::string> names;
  for (const auto& scenario : scenarios) {
    auto stem = reportStem(scenario);
    if (used.insert(stem).second) {
      names.push_back(std::move(stem));
      continue;
    }
    for (std::size_t n = 2;; ++n) {
      auto name = fmt::format("{}-{}", stem, n);
      if (taken.insert(name).second) {
        names.push_back(std::move(name));
        break;
      }
    }
  }
  return names;
}

std::string reportIndexHtml(const std::vector<ReportEntry>& entries) {
  const auto names = entryNames(entries);
  std::size_t passed = 0;
  double total = 0;
  for (const auto& entry : entries) {
    passed += entry.kind == ReportEntry::Kind::passed ? 1 : 0;
    total += entry.seconds;
  }
  const auto failed = entries.size() - passed;
  std::string body = fmt::format(
      "<header>\n<h1>Velto Vavo: {} scenario{}</h1>\n<div class=\"filters\">"
      "<button class=\"on\" data-show=\"all\">All {}</button>"
      "<button data-show=\"passed\">Passed {}</button>"
      "<button data-show=\"failed\">Failed {}</button> <input type=\"search\" "
      "placeholder=\"Filter by name\" aria-label=\"Filter by name\"> {}</div>\n</header>\n"
      "<main>\n",
      entries.size(), entries.size() == 1 ? "" : "s", entries.size(), passed, failed,
      duration(total));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // Entries that failed or could not run are open when the index loads; the others start folded.
    const bool bad =
        entry.kind == ReportEntry::Kind::failed || entry.kind == ReportEntry::Kind::error;
    std::string details;
    if (!entry.errors.empty()) {
      details += fmt::format("<pre class=\"errors\">{}</pre>\n", htmlEscape(entry.errors));
    }
    // Only the failing rows are repeated here; the full timeline is behind the link.
    details += failingLines(reportLines(entry.timeline));
    // The class on the details element is what the filter buttons compare with their data-show,
    // and the text of the name span, the entry's path, is what the search box looks through.
    body += fmt::format(
        "<details class=\"scenario {}\"{}>\n<summary><span class=\"badge {}\">{}</span>"
        "<span class=\"name\">{}</span><span class=\"time\">{} line{}, {}</span></summary>\n"
        "<div class=\"body\">\n{}<a href=\"{}\">Timeline and sequence diagram</a>\n</div>\n"
        "</details>\n",
        kindClass(entry.kind), bad ? " open" : "", kindClass(entry.kind), kindName(entry.kind),
        htmlEscape(entry.path), entry.lines, entry.lines == 1 ? "" : "s", duration(entry.seconds),
        details, htmlEscape(urlPath(pageName(names, i))));
  }
  body += "</main>\n";
  return page(fmt::format("Velto Vavo: {} passed, {} failed", passed, failed), body);
}

// Takes all the entries, not just one, because an entry's name may depend on the others' paths. An
// index out of range throws from at().
std::string reportScenarioHtml(const std::vector<ReportEntry>& entries, std::size_t index,
                               const std::optional<ReportArtifacts>& artifacts) {
  const auto& entry = entries.at(index);
  const auto lines = reportLines(entry.timeline);
  std::string body = fmt::format(
      "<header>\n<a href=\"index.html\">All scenarios</a>\n<h1>{}</h1>\n<span class=\"badge "
      "{}\">{}</span> {} line{}, {}{}\n</header>\n<main>\n",
      htmlEscape(entry.path), kindClass(entry.kind), kindName(entry.kind), entry.lines,
      entry.lines == 1 ? "" : "s", duration(entry.seconds), replayLine(entry.timeline));
  if (!entry.errors.empty()) {
    body += fmt::format("<pre class=\"errors\">{}</pre>\n", htmlEscape(entry.errors));
  }
  // Uses the entry's name, not its page's: an entry named "index" has its page at "index-2.html"
  // or later, but its artifacts are still looked up as "index.png" and the like.
  body += artifactsSection(entryNames(entries)[index], artifacts);
  // Without events, as when a file could not run, the page ends after the errors and artifacts,
  // with no empty table or diagram.
  if (!lines.empty()) {
    std::vector<std::string> areas;
    for (const auto& line : lines) {
      // Keeps the areas in the order they first appear, each once, so there is one checkbox per
      // area.
      if (std::find(areas.begin(), areas.end(), line.area) == areas.end()) {
        areas.push_back(line.area);
      }
    }
    body += "<section>\n<h2>Timeline</h2>\n<div class=\"areas\">Areas: ";
    for (const auto& area : areas) {
      body += fmt::format(
          "<label><input type=\"checkbox\" value=\"{0}\" checked> <span "
          "class=\"area-{0}\">{0}</span></label>",
          htmlEscape(area));
    }
    body += "</div>\n<table class=\"timeline\">\n";
    for (const auto& line : lines) {
      body += timelineRow(line);
    }
    body += "</table>\n</section>\n";
    body += fmt::format(
        "<section>\n<h2>Sequence diagram</h2>\n<div class=\"diagram\">\n{}</div>\n</section>\n",
        reportSequenceSvg(lines));
  }
  body += "</main>\n";
  return page(entry.path, body);
}

// Draws the events from top to bottom, one row each, over five vertical lifelines. Calls and
// returns are arrows to and from the app; anything else is a box on its participant's lifeline.
std::string reportSequenceSvg(const std::vector<ReportLine>& lines) {
  constexpr std::string_view kParticipants[] = {"push", "calls", "app", "page", "system"};
  constexpr std::string_view kTitles[] = {"push service", "call screen", "app", "page", "system"};
  constexpr int kLeft = 90;     // the times' column
  constexpr int kColumn = 190;  // between two participants' lifelines
  constexpr int kTop = 44;
  constexpr int kRow = 26;
  // Characters of an arrow's label and of a box's; the whole is in the tooltip.
  constexpr std::size_t kLabel = 34;
  constexpr std::size_t kBoxLabel = 28;
  // The centre of a participant's column: push is at 90 + 95 = 185, app at 565, system at 945. A
  // name not in kParticipants would land at 1135, past the width of 1052, so a new participant
  // needs an entry in both arrays and a larger column count in `width`.
  auto x = [&](std::string_view participant) {
    const auto at = std::find(std::begin(kParticipants), std::end(kParticipants), participant);
    return kLeft + kColumn / 2 +
           kColumn * static_cast<int>(std::distance(std::begin(kParticipants), at));
  };
  const int width = kLeft + kColumn * 5 + 12;
  const int height = kTop + kRow * static_cast<int>(lines.size()) + 16;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" font-family=\"system-ui, sans-serif\" font-size=\"11\">\n"
      "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" "
      "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" "
      "fill=\"#1f2328\"/></marker></defs>\n",
      width, height);
  for (std::size_t i = 0; i < std::size(kParticipants); ++i) {
    const int at = x(kParticipants[i]);
    out += fmt::format(
        "<rect x=\"{0}\" y=\"6\" width=\"150\" height=\"24\" rx=\"4\" fill=\"#ddf4ff\" "
        "stroke=\"#54aeff\"/><text x=\"{1}\" y=\"22\" text-anchor=\"middle\" "
        "font-weight=\"600\">{2}</text>\n<line x1=\"{1}\" y1=\"30\" x2=\"{1}\" y2=\"{3}\" "
        "stroke=\"#d0d7de\" stroke-dasharray=\"4 3\"/>\n",
        at - 75, at, kTitles[i], height);
  }
  int y = kTop;
  for (const auto& line : lines) {
    const auto where = scenario::mermaidParticipant(line.area);
    auto text = line.event + (line.fields.empty() ? "" : "  " + line.fields);
    const bool arrow = line.arrow == "→" || line.arrow == "←";
    // The limits count bytes, not characters. A note may use the longer one because its box spans
    // all the columns.
    const auto limit = arrow || line.area == scenario::kNoteArea ? kLabel : kBoxLabel;
    // If the first byte left out continues a character, bytes are removed until that character is
    // gone whole. With a limit of 34 and a three-byte character starting at byte 33, the cut moves
    // back to 33.
    std::string shown = text.size() > limit ? text.substr(0, limit) : text;
    // Not in the middle of a character.
    while (shown.size() < text.size() && !shown.empty() &&
           (static_cast<unsigned char>(text[shown.size()]) & 0xC0) == 0x80) {
      shown.pop_back();
    }
    if (shown.size() < text.size()) {
      shown += "…";
    }
    out += fmt::format("<g><title>{} {} {} {}</title>\n", htmlEscape(line.time),
                       htmlEscape(line.area), htmlEscape(line.arrow), htmlEscape(text));
    out += fmt::format("<text x=\"4\" y=\"{}\" fill=\"#656d76\">{}</text>\n", y + 4,
                       htmlEscape(line.time));
    if (arrow) {
      const bool call = line.arrow == "→";
      // A call runs from the app to the other participant and a return runs back, so the arrowhead
      // is always at the `to` end.
      const int from = call ? x("app") : x(where);
      const int to = call ? x(where) : x("app");
      const int bend = from == to ? 30 : 0;  // to itself: a loop to the right
      if (bend != 0) {
        out += fmt::format(
            "<path d=\"M{0},{1} h{2} v8 h-{2}\" fill=\"none\" stroke=\"#1f2328\" "
            "marker-end=\"url(#head)\"/>\n",
            from, y - 2, bend);
      } else {
        out += fmt::format(
            "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"{3}\" "
            "marker-end=\"url(#head)\"/>\n",
            from, y + 2, to, call ? "#0969da" : "#8250df");
      }
      // The label sits over the middle of the arrow: between app at 565 and push at 185 it is
      // centred on 375. For a loop both ends are equal, and the bend moves the label 30 to the
      // right.
      out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
                         (from + to) / 2 + bend, y - 3, htmlEscape(shown));
    } else {
      const bool bad = failsRun(line);
      const bool across = line.area == scenario::kNoteArea;
      // A plain box reaches 85 to each side of its lifeline, which leaves a gap of 20 between
      // neighbouring columns. A failing line's box is stretched to cover the app's lifeline too:
      // at push it runs from 100 to 650 instead of 100 to 270. A note runs from 110 to 1020, the
      // outer edges of the title boxes.
      const int left = across ? x("push") - 75 : std::min(x(where), bad ? x("app") : x(where)) - 85;
      const int right =
          across ? x("system") + 75 : std::max(x(where), bad ? x("app") : x(where)) + 85;
      out += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"18\" rx=\"3\" fill=\"{}\" stroke=\"{}\"/>"
          "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\"{}>{}{}</text>\n",
          left, y - 11, right - left, bad ? "#ffebe9" : "#fff8c5", bad ? "#cf222e" : "#d4a72c",
          (left + right) / 2, y + 2, bad ? " fill=\"#cf222e\" font-weight=\"600\"" : "",
          bad ? htmlEscape(line.arrow) + " " : "", htmlEscape(shown));
    }
    out += "</g>\n";
    y += kRow;
  }
  out += "</svg>\n";
  return out;
}

// Returns the message to show, or nothing when the folder can be used. A path that does not exist
// yet is fine, as writeReport creates it.
std::optional<std::string> reportFolderProblem(const std::string& folder) {
  std::error_code error;
  const auto status = fs::status(folder, error);
  if (!fs::exists(status)) {
    return std::nullopt;
  }
  if (!fs::is_directory(status)) {
    return fmt::format("--report {}: a file is there; give a new or empty folder", folder);
  }
  // A folder that cannot be listed is refused in the same way as one with files in it.
  if (!fs::is_empty(folder, error) || error) {
    return fmt::format("--report {}: the folder holds other files; give a new or empty folder",
                       folder);
  }
  return std::nullopt;
}

// Returns true once the report is in place; otherwise it prints one line on standard error and
// returns false. With `replacing`, a folder that holds only pages may be overwritten; if it holds
// anything else, or is missing, the ordinary check for a new or empty folder applies.
bool writeReport(const std::string& folder, const std::vector<ReportEntry>& entries,
                 const std::optional<std::string>& artifacts, bool replacing) {
  auto fail = [&folder](std::string_view why) {
    std::cerr << fmt::format("velto-vavo: --report {}: {}\n", folder, why);
    return false;
  };
  if (auto problem = replacing && onlyPages(folder) ? std::nullopt : reportFolderProblem(folder)) {
    std::cerr << "velto-vavo: " << *problem << "\n";
    return false;
  }
  std::error_code error;
  const auto target = fs::absolute(folder, error).lexically_normal();
  // A trailing slash survives normalisation and leaves the file name empty, so the parent is used:
  // both "/w/out" and "/w/out/" give the name "out" and the place "/w/out".
  auto name = target.filename().empty() ? target.parent_path().filename() : target.filename();
  const auto place = target.filename().empty() ? target.parent_path() : target;
  // A sibling of the target, because a rename cannot cross file systems. The process id keeps two
  // runs at once from writing into the same folder.
  const auto temporary =
      place.parent_path() / fmt::format(".{}.part-{}", name.string(), ::getpid());
  // Clears what an earlier process with the same id may have left. It has to go first, since
  // create_directories returns false for a folder that already exists.
  fs::remove_all(temporary, error);
  if (!fs::create_directories(temporary, error)) {
    return fail("cannot make a folder beside it");
  }
  // The artifacts as the pages reach them once the report is in its place.
  std::optional<ReportArtifacts> reached;
  if (artifacts) {
    const auto absolute = fs::absolute(*artifacts, error).lexically_normal();
    // Worked out from the final place, not the temporary folder, as the links are followed only
    // after the rename. For a report in /w/out and artifacts in /w/kept this is "../kept". When no
    // relative path can be formed, the absolute one is used.
    auto relative = absolute.lexically_relative(place);
    reached = ReportArtifacts{absolute, relative.empty() ? absolute : relative};
  }
  auto write = [&](const std::string& file, const std::string& text) {
    std::ofstream out(temporary / file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test flushes the last buffered bytes, so a full disk noticed only at that
    // point still counts as a failed write.
    out.close();
    return static_cast<bool>(out);
  };
  bool written = write("index.html", reportIndexHtml(entries));
  const auto names = entryNames(entries);
  for (std::size_t i = 0; written && i < entries.size(); ++i) {
    written = write(pageName(names, i), reportScenarioHtml(entries, i, reached));
  }
  // Nothing at the target has been touched yet, so a failure here leaves an earlier report as it
  // was.
  if (!written) {
    fs::remove_all(temporary, error);
    return fail("cannot write its pages");
  }
  // An empty folder given (or, with `replacing`, the report before) gives way; a new one comes
  // into being whole.
  if (replacing) {
    fs::remove_all(place, error);
  } else {
    // Removes the folder only if it is empty. Files that appeared in it since the check are kept,
    // and the rename then fails because it cannot replace a folder with contents.
    fs::remove(place, error);
  }
  // A failed removal is not reported by itself; the rename's own result decides whether the report
  // is in place.
  error.clear();
  fs::rename(temporary, place, error);
  if (error) {
    fs::remove_all(temporary, error);
    return fail("cannot put it in place");
  }
  return true;
}

}  // namespace velto::sim::cli
