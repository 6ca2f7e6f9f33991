#include "commands/commands.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "store/task_folders.h"
#include "task/task_check.h"
#include "text/wording.h"

namespace tarq {

int parse_count(const std::string& option, const std::string& value, int least) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < least || n > 100000)
    throw UsageError(option + " takes a whole number from " + std::to_string(least) + ", not '" + value + "'");
  return static_cast<int>(n);
}

void check_task(const std::string& task) {
  if (std::string problem = check_task_text(task); !problem.empty())
    throw UsageError("the TASK '" + escaped_controls(task) + "' is refused: " + problem);
}

std::string workdir_of(const Options& o, const std::string& task) {
  return o.workdir.empty() ? default_workdir(task) : o.workdir;
}

}  // namespace tarq
