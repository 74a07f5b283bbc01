// --report DIR: the batch's results as HTML pages a browser opens from the file system, with no
// server and no network: an index of the scenarios (pass or fail, time, the failures unfolded)
// and a page per scenario with its timeline (filtered by area), its sequence diagram drawn as SVG
// and the files --artifacts kept of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::sim::cli {

// One scenario's result as the report shows it.
struct ReportEntry {
  enum class Kind { passed, failed, error, skipped };
  std::string path;  // the scenario file, as given
  Kind kind = Kind::passed;
  std::string errors;     // what went wrong, as printed on standard error
  std::size_t lines = 0;  // the timeline's lines
  double seconds = 0;     // on the wall clock
  std::string timeline;   // the text timeline, its seed line first
  // Its name in the run's files (runNames); empty: taken from the entries' paths.
  std::string name;
};

// A text timeline's line cut into its columns ("TIME  AREA  ARROW  EVENT  fields").
struct ReportLine {
  std::string time;
  std::string area;
  std::string arrow;  // "→", "←", "•", "!!" or "✗"
  std::string event;
  std::string fields;
};
// The timeline's event lines; the seed line is left out, and a line that is not an event's
// (a value's continuation) is added to the fields of the one before.
std::vector<ReportLine> reportLines(std::string_view timeline);

// The scenario's name in the report's and the artifacts' files: its file name without
// ".scenario" ("flows/a.scenario" gives "a").
std::string reportStem(std::string_view scenario);

// Each scenario's name in the run's files (the report's pages, the artifacts): its stem; a stem
// an earlier file of the run has takes "-2", "-3", … (the first that is no file's stem and no
// earlier name), so that a/x.scenario and b/x.scenario leave x and x-2.
std::vector<std::string> runNames(const std::vector<std::string>& scenarios);

// Where the scenarios' artifacts are: the folder, and the same as the report's pages reach it.
struct ReportArtifacts {
  std::filesystem::path folder;
  std::filesystem::path fromReport;
};

// The pages, as text: the index of `entries`, and the page of entries[index], which links the
// artifacts of the scenario's name that are there (<stem>.png shown, .dom.html, .console.txt and
// .trace linked).
std::string reportIndexHtml(const std::vector<ReportEntry>& entries);
std::string reportScenarioHtml(const std::vector<ReportEntry>& entries, std::size_t index,
                               const std::optional<ReportArtifacts>& artifacts);
// A sequence diagram of the timeline's lines: the participants push service, call screen, app,
// page and system, an arrow for each call across the boundary, a box for what the world does and
// a red one for each broken rule or failure.
std::string reportSequenceSvg(const std::vector<ReportLine>& lines);

// Why `folder` cannot take a report (it is a file, or a folder that holds files), one line;
// absent when it can. Checked before anything plays.
std::optional<std::string> reportFolderProblem(const std::string& folder);

// Writes the report to `folder` whole: into a folder beside it, then renamed into place, so that
// a run that stops half-way leaves no half of one. `artifacts` is where --artifacts wrote the
// scenarios' files, if anywhere. `replacing`: the folder holds this tool's report of an earlier
// run (--watch), which the new one replaces once it is whole, unless it now holds other files.
// False when it cannot (said on standard error in one line).
bool writeReport(const std::string& folder, const std::vector<ReportEntry>& entries,
                 const std::optional<std::string>& artifacts, bool replacing = false);

}  // namespace velto::sim::cli
