// "did you mean": the name a mistyped word most likely stands for.
#ifndef TARQ_CLOSEST_NAME_H
#define TARQ_CLOSEST_NAME_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
int edit_distance(std::string_view a, std::string_view b);

// The first of names nearest to word, if it is close: one edit for a name
// of up to four letters, two for a longer one. Nothing for a word that is
// one of the names.
std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace tarq

#endif
