// The "Mitteilungs-Aufkommen:" matrix: one block per area and measure, rows the
// link a message came from, columns the link it went to, the own box's diagonal
// shown apart in the last column.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "log/statistics.h"
#include "support/cp437.h"

namespace tolvara {
namespace {

std::string Right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string Left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Columns are 7 wide; a block with a number of 7 or more digits gets wider
// columns throughout, so that neighbouring numbers never run together.
constexpr std::size_t kColumn = 7;

}  // namespace

std::vector<std::string> FormatMatrixBlock(const MessageStatsRecord& r, int area, bool bytes,
                                           const std::vector<MatrixLink>& links) {
  auto value = [&](int from, int to) -> std::uint64_t {
    if (from < 0 || from >= static_cast<int>(kStatLinks) || to < 0 ||
        to >= static_cast<int>(kStatLinks))
      return 0;
    const StatCell& c = r.cell(area, from, to);
    return bytes ? c.bytes : c.count;
  };

  // The grid first: its largest number decides the column width.
  const std::size_t n = links.size();
  std::vector<std::vector<std::uint64_t>> grid(n, std::vector<std::uint64_t>(n, 0));
  std::vector<std::uint64_t> diag(n, 0);
  std::vector<std::uint64_t> sums(n, 0);
  std::uint64_t diag_sum = 0;
  for (std::size_t l = 0; l < n; ++l) {
    for (std::size_t k = 0; k < n; ++k) {
      // Mail that stays inside one link is shown in the last column instead.
      grid[l][k] = links[k].link == links[l].link ? 0 : value(links[l].link, links[k].link);
      sums[k] += grid[l][k];
    }
    diag[l] = value(links[l].link, links[l].link);
    diag_sum += diag[l];
  }
  std::uint64_t largest = diag_sum;
  for (std::size_t l = 0; l < n; ++l) {
    largest = std::max({largest, diag[l], sums[l]});
    for (std::uint64_t v : grid[l]) largest = std::max(largest, v);
  }
  const std::size_t width = std::max(kColumn, std::to_string(largest).size() + 1);
  auto Num = [width](std::uint64_t v) { return Right(std::to_string(v), width); };

  std::vector<std::string> lines;
  lines.push_back((area == kAreaPersonal ? Cp("Persönliche") : std::string("Allgemeine")) +
                  " Mitteilungen [" + (bytes ? "Bytes" : "Anzahl") + "]");
  lines.push_back("   \\ an|");
  std::string head = "von  \\ |";
  for (const MatrixLink& k : links) head += Right(k.name, width);
  lines.push_back(head + " |");
  std::string sep = "-------+";
  for (std::size_t i = 0; i < n; ++i) sep += std::string(width, '-');
  sep += "-+" + std::string(width, '-');
  lines.push_back(sep);

  for (std::size_t l = 0; l < n; ++l) {
    std::string row = Left(links[l].name, 7) + "|";
    for (std::uint64_t v : grid[l]) row += Num(v);
    lines.push_back(row + " |" + Num(diag[l]));
  }
  lines.push_back(sep);
  std::string total = Right("|", 8);
  for (std::uint64_t v : sums) total += Num(v);
  lines.push_back(total + " |" + Num(diag_sum));
  lines.push_back("");
  return lines;
}

std::vector<std::string> FormatMessageMatrix(const MessageStatsRecord& r,
                                             const std::vector<MatrixLink>& links) {
  std::vector<std::string> lines;
  for (int area : {kAreaPublic, kAreaPersonal})
    for (bool bytes : {false, true}) {
      std::vector<std::string> block = FormatMatrixBlock(r, area, bytes, links);
      lines.insert(lines.end(), block.begin(), block.end());
    }
  return lines;
}

}  // namespace tolvara
