// The TASK read before the library sees it: the library ends the host's
// process on a text it refuses, with one message for every mistake, and
// takes some texts other than as written (a cubesize of "5.5" is 5, a ninth
// field is dropped). This says which field is wrong and what it should be.
#ifndef TARQ_TASK_CHECK_H
#define TARQ_TASK_CHECK_H

#include <string>

namespace tarq {

// "" for a task text the library reads exactly as written and that has
// portions; else what is wrong, naming the field and what is expected.
std::string check_task_text(const std::string& text);

}  // namespace tarq

#endif
