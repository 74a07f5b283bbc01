// velto-command-reference: checks that docs/scenarios.md holds the command reference the command
// tables make (a ctest), or writes it there with --update (`make docs`).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "sim/scenario/Diff.h"
#include "sim/scenario/commands/Reference.h"

namespace {

constexpr std::string_view kUsage = "usage: velto-command-reference [--update] FILE\n";
constexpr std::string_view kRemake = "make docs (or cmake --build --preset default --target docs)";

}  // namespace

// The exit status tells a ctest what happened: 0 when the document is up to date or was rewritten,
// 1 when it differs, 2 when the tool could not do its work.
int main(int argc, char** argv) {
  const bool update = argc == 3 && std::string_view(argv[1]) == "--update";
  if (argc != 2 && !update) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string file = argv[argc - 1];
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that did not open shows here. An empty one sets the fail bit on `text`, not on `in`, so
  // it goes on to withReference as an empty document.
  if (!in) {
    std::cerr << "velto-command-reference: cannot read " << file << "\n";
    return 2;
  }
  const auto made = velto::sim::scenario::withReference(text.str(), file);
  for (const auto& problem : made.problems) {
    std::cerr << "velto-command-reference: " << problem << "\n";
  }
  // Stopping before the write keeps --update from replacing the document when a marker is missing.
  if (!made.problems.empty()) {
    return 2;
  }
  if (made.text == text.str()) {
    return 0;
  }
  if (update) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << made.text;
    // Flushing pushes the buffered text out, so a failed open or a full disk shows here.
    if (!out.flush()) {
      std::cerr << "velto-command-reference: cannot write " << file << "\n";
      return 2;
    }
    std::cout << "wrote the command reference into " << file << "\n";
    return 0;
  }
  std::cerr << file << ": the command reference differs from the command tables; remake it with "
            << kRemake << ":\n"
            << velto::sim::scenario::diffLines(text.str(), made.text, file, "the tables");
  return 1;
}
