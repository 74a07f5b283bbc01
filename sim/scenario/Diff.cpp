#include "sim/scenario/Diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velto::sim::scenario {

namespace {

using Lines = std::vector<std::string_view>;

Lines splitLines(std::string_view text) {
  Lines lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    lines.push_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  return lines;
}

struct Edit {
  char kind;       // ' ', '-', '+'
  std::size_t ai;  // the line in the expected text
  std::size_t bi;  // the line in the actual text
};

// The edits of the `n` and `m` lines after the common head: a longest-common-subsequence table,
// unless it is too long to be worth it, when the middle is shown as replaced whole.
void middleEdits(const Lines& a, const Lines& b, std::size_t head, std::size_t n, std::size_t m,
                 std::vector<Edit>& edits) {
  if (n * m > 4'000'000) {
    for (std::size_t i = 0; i < n; ++i) {
      edits.push_back({'-', head + i, head});
    }
    for (std::size_t j = 0; j < m; ++j) {
      edits.push_back({'+', head + n, head + j});
    }
    return;
  }
  std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                             : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] == b[head + j]) {
      edits.push_back({' ', head + i++, head + j++});
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      // Removals first, as unified diffs show them.
      edits.push_back({'-', head + i++, head + j});
    } else {
      edits.push_back({'+', head + i, head + j++});
    }
  }
}

// Every line of both texts as kept, removed or added. The common head and tail need no table.
std::vector<Edit> editScript(const Lines& a, const Lines& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    ++head;
  }
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < head; ++i) {
    edits.push_back({' ', i, i});
  }
  middleEdits(a, b, head, n, m, edits);
  for (std::size_t k = 0; k < tail; ++k) {
    edits.push_back({' ', head + n + k, head + m + k});
  }
  return edits;
}

constexpr std::size_t kContext = 3;
constexpr std::size_t kMaxHunks = 3;
constexpr std::size_t kMaxLines = 60;

// Where the hunk whose first change is at `k` ends: it runs on while the next change is within
// twice the context, then takes the context after its last change.
std::size_t hunkEnd(const std::vector<Edit>& edits, std::size_t k) {
  std::size_t end = k;
  while (end < edits.size()) {
    if (edits[end].kind != ' ') {
      ++end;
      continue;
    }
    std::size_t run = end;
    while (run < edits.size() && edits[run].kind == ' ') {
      ++run;
    }
    if (run == edits.size() || run - end > 2 * kContext) {
      return std::min(edits.size(), end + kContext);
    }
    end = run;
  }
  return end;
}

std::string hunkHeader(const std::vector<Edit>& edits, std::size_t begin, std::size_t end) {
  std::size_t aCount = 0;
  std::size_t bCount = 0;
  for (std::size_t e = begin; e < end; ++e) {
    aCount += edits[e].kind != '+' ? 1 : 0;
    bCount += edits[e].kind != '-' ? 1 : 0;
  }
  return fmt::format("@@ -{},{} +{},{} @@\n", edits[begin].ai + 1, aCount, edits[begin].bi + 1,
                     bCount);
}

}  // namespace

std::string diffLines(std::string_view expected, std::string_view actual,
                      std::string_view expectedName, std::string_view actualName) {
  const auto a = splitLines(expected);
  const auto b = splitLines(actual);
  if (a == b && expected.size() == actual.size()) {
    return {};
  }
  const auto edits = editScript(a, b);
  // Hunks: changed edits with three lines of context around them; the first few only.
  std::string out = fmt::format("--- {}\n+++ {}\n", expectedName, actualName);
  std::size_t hunks = 0;
  std::size_t printed = 0;
  std::size_t k = 0;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].kind == ' ') {
      ++k;
    }
    if (k == edits.size()) {
      break;
    }
    if (hunks == kMaxHunks || printed >= kMaxLines) {
      out += "… (more differences)\n";
      break;
    }
    const std::size_t begin = k > kContext ? k - kContext : 0;
    const std::size_t end = hunkEnd(edits, k);
    out += hunkHeader(edits, begin, end);
    for (std::size_t e = begin; e < end; ++e) {
      if (printed++ == kMaxLines) {
        out += "… (more differences)\n";
        return out;
      }
      const auto& edit = edits[e];
      out += fmt::format("{}{}\n", edit.kind, edit.kind == '+' ? b[edit.bi] : a[edit.ai]);
    }
    ++hunks;
    k = end;
  }
  if (hunks == 0) {
    // Same lines, different bytes: only the final line break differs.
    out += "(the texts differ only in the line break at the end)\n";
  }
  return out;
}

}  // namespace velto::sim::scenario
