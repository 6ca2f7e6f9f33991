// Is this text a valid answer for the portion? Checked before an answer is
// recorded, as a server validates results before it assimilates them.
#ifndef TARQ_ANSWER_CHECK_H
#define TARQ_ANSWER_CHECK_H

#include <cstddef>
#include <functional>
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
// The same check against the twelve fields of the portion text as a worker
// reads them, without reading the text; portion_text gives it for a refusal.
std::string check_answer(const Portion& portion, std::string_view answer,
                         const std::function<std::string()>& portion_text);

// The fields of a task's portion texts, read once from one of them: the
// texts of a task differ only in the portion's number.
class PortionNumbers {
 public:
  explicit PortionNumbers(std::string_view any_text);
  // False: the text did not read as a portion text, and of() is not to be used.
  bool read() const { return read_; }
  Portion of(int n) const {
    Portion p = numbers_;
    p.n = n;
    return p;
  }

 private:
  Portion numbers_;
  bool read_ = false;
};

}  // namespace tarq

#endif
