#include "line_diff.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace tavrix::testing {

std::string lineDiff(const std::string& before, const std::string& after, int maxLines) {
  const std::vector<std::string> a = split(before, '\n');
  const std::vector<std::string> b = split(after, '\n');
  // Longest common subsequence table, from the ends.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Line {
    char mark;
    std::size_t lineNo;
    const std::string* text;
  };
  std::vector<Line> lines;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      lines.push_back({' ', i + 1, &a[i]});
      ++i, ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      lines.push_back({'-', i + 1, &a[i]});
      ++i;
    } else {
      lines.push_back({'+', j + 1, &b[j]});
      ++j;
    }
  }
  std::string out;
  int shown = 0;
  std::size_t lastShown = static_cast<std::size_t>(-1);
  for (std::size_t k = 0; k < lines.size() && shown < maxLines; ++k) {
    bool near = false;
    for (std::size_t d = (k >= 2 ? k - 2 : 0); d <= std::min(k + 2, lines.size() - 1); ++d) near = near || lines[d].mark != ' ';
    if (!near) continue;
    if (lastShown != static_cast<std::size_t>(-1) && k != lastShown + 1) out += "...\n";
    out += strf("%c %5zu | %s\n", lines[k].mark, lines[k].lineNo, lines[k].text->c_str());
    lastShown = k;
    ++shown;
  }
  if (shown >= maxLines) out += "... (diff cut)\n";
  return out;
}

}  // namespace tavrix::testing
