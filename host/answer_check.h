// Is this text a valid answer for the portion? Checked before an answer is
// recorded, as a server validates results before it assimilates them.
#ifndef TARQ_ANSWER_CHECK_H
#define TARQ_ANSWER_CHECK_H

#include <string>
#include <string_view>

namespace tarq {

// "" when every line of answer is a root line ("%g %g %g\n") lying in the
// cube and the box of the portion that portion_text describes (allowing for
// the six-decimal and six-digit rounding), with at most one line per column
// of the cube; otherwise why not, quoting the first bad line, cut short.
std::string check_answer(std::string_view portion_text, std::string_view answer);

}  // namespace tarq

#endif
