/*
 * Saves what a failed run leaves behind: a picture, the page's HTML, its console lines and the
 * full timeline. `writeArtifacts` asks the device's engine backend for the first two and takes the
 * others from the timeline text, which `consoleLines` filters. Texts go through `writeWhole`,
 * while the backend saves the picture itself. Two lists gather what was written and what is
 * missing, and end up in one line on standard error. Only a failed text write makes the result
 * false.
 */
#include "sim/cli/Artifacts.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "sim/Device.h"
#include "sim/trace/EventNames.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::cli {

namespace {

// `text` written beside `path`, then put in its place; false when it cannot be.
bool writeWhole(const std::string& path, std::string_view text) {
  // The temporary file sits in the same folder, so the rename can swap it in whole and a reader of
  // `path` does not meet half a text.
  const auto part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after closing, since buffered text may fail to reach the disk only then; a failed
    // open shows here too.
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error) {
    std::filesystem::remove(part, error);
    return false;
  }
  return true;
}

std::string fileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

ArtifactFiles artifactFiles(const std::string& folder, const std::string& name) {
  // Endings are appended, not substituted, so a dot in the name survives: a.b gives a.b.png.
  const auto base = (std::filesystem::path(folder) / name).string();
  return {base + ".png", base + ".dom.html", base + ".console.txt", base + ".trace"};
}

std::string consoleLines(const std::string& timeline) {
  namespace web = event::web;
  constexpr std::array kEvents{web::pageConsole, web::subframeConsole, web::pageError,
                               web::subframeError};
  std::string out;
  std::istringstream in(timeline);
  for (std::string line; std::getline(in, line);) {
    for (const auto name : kEvents) {
      // The event stands between two blanks (its fields follow after two more, or nothing).
      const auto at = line.find(name);
      if (at != std::string::npos && at > 0 && line[at - 1] == ' ' &&
          (at + name.size() == line.size() || line[at + name.size()] == ' ')) {
        out += line + '\n';
        // One match is enough: without this, a line matching two event names would be copied
        // twice.
        break;
      }
    }
  }
  return out;
}

bool writeArtifacts(const std::string& folder, const std::string& what, const std::string& name,
                    Device& device, const std::string& timeline) {
  const auto files = artifactFiles(folder, name);
  auto& backend = device.webEngine().backend();
  std::vector<std::string> written;
  std::vector<std::string> missing;
  bool ok = true;
  if (backend.drawsPictures()) {
    // The value is the reason for failure; an empty one means the picture was saved.
    if (auto why = backend.screenshot(files.picture)) {
      missing.push_back(fmt::format("no picture ({})", *why));
    } else {
      written.push_back(fileName(files.picture));
    }
  } else {
    missing.push_back("no picture (the simulated engine draws none)");
  }
  if (auto dom = backend.documentHTML()) {
    if (writeWhole(files.dom, *dom)) {
      written.push_back(fileName(files.dom));
    } else {
      ok = false;
      missing.push_back(fmt::format("cannot write {}", files.dom));
    }
  } else {
    missing.push_back(backend.drawsPictures() ? "no DOM (no page is shown)"
                                              : "no DOM (the simulated page has none)");
  }
  // Both are tried even if the first fails, and a run without console lines still leaves an empty
  // console file.
  for (const auto& [path, text] :
       {std::pair{files.console, consoleLines(timeline)}, std::pair{files.timeline, timeline}}) {
    if (writeWhole(path, text)) {
      written.push_back(fileName(path));
    } else {
      ok = false;
      missing.push_back(fmt::format("cannot write {}", path));
    }
  }
  std::string line = fmt::format(
      "velto-vavo: {} failed; in {}: {}", what, folder,
      written.empty() ? std::string("nothing written") : fmt::to_string(fmt::join(written, ", ")));
  if (!missing.empty()) {
    line += fmt::format("; {}", fmt::join(missing, "; "));
  }
  std::cerr << line << '\n';
  return ok;
}

}  // namespace velto::sim::cli
