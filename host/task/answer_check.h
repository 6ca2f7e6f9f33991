// Is this text a valid answer for the portion? Checked before an answer is
// recorded, as a server validates results before it assimilates them.
#ifndef TARQ_ANSWER_CHECK_H
#define TARQ_ANSWER_CHECK_H

#include <cstddef>
#include <string>
#include <string_view>

#include "tarq.h"

namespace tarq {

// The most an answer can hold: one root line per column of its cube, each
// no longer than "%g %g %g\n" writes.
struct AnswerBounds {
  long long max_lines = 0;
  std::size_t max_bytes = 0;
};

// The bounds of the answers of every portion of the task: those of a whole
// cube, (cubesize + 1)^2 columns. check_answer holds an answer to the bounds
// of its own cube, fewer columns where the box cuts it.
AnswerBounds answer_bounds(const TaskParams& task);

// "" when every line of answer is a root line ("%g %g %g\n") lying in the
// cube and the box of the portion that portion_text describes (allowing for
// the six-decimal and six-digit rounding), with at most one line per column
// of the cube; otherwise why not, quoting the first bad line, cut short.
std::string check_answer(std::string_view portion_text, std::string_view answer);

}  // namespace tarq

#endif
