/*
 * Maps bundle identifiers to registered packs and, separately, strips contract lines from timeline
 * text. The table stores bare pointers to the packs.
 */
#include "sim/kernel/AppPack.h"

#include <map>

#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

// Filled as the program starts, before `main`; read afterwards.
std::map<std::string, const AppPack*, std::less<>>& packs() {
  // Built on the first call, so registrations from other files' static initialisers find it ready.
  static std::map<std::string, const AppPack*, std::less<>> registered;
  return registered;
}

}  // namespace

void registerPack(const AppPack& pack) {
  packs()[pack.bundleIdentifier] = &pack;
}

const AppPack* findPack(std::string_view bundleIdentifier) {
  const auto found = packs().find(bundleIdentifier);
  return found == packs().end() ? nullptr : found->second;
}

std::string withoutContractLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    // The area is what follows the first double space; a line without one is kept.
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos ||
        !line.substr(gap + 2).starts_with(std::string(area::contract) + " ")) {
      out += line;
    }
  }
  return out;
}

}  // namespace velto::sim
