/*
 * Finds the known name nearest to a word by filling a table of edit distances for one name after
 * another. The limit on the distance comes from the length of the name, not of the word.
 */
#include "text/closest_name.h"

#include <algorithm>

namespace tarq {

int edit_distance(std::string_view a, std::string_view b) {
  // Rows of the optimal string alignment distance: two back for the swap.
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      // For "teh" and "the" the last two letters are crossed: d[1][1] + 1 gives 1, where replacing
      // both would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  int best_distance = 0;
  for (const std::string& name : names) {
    int distance = edit_distance(word, name);
    if (distance == 0) return std::nullopt;
    int allowed = name.size() <= 4 ? 1 : 2;
    // The strict comparison keeps the earlier of two equally near names, so the order of names
    // matters.
    if (distance <= allowed && (!best || distance < best_distance)) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace tarq
