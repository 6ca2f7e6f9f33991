#include "commands/commands.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "task_check.h"
#include "wording.h"

namespace tarq {

namespace fs = std::filesystem;

int parse_count(const std::string& option, const std::string& value, int least) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < least || n > 100000)
    throw UsageError(option + " takes a whole number from " + std::to_string(least) + ", not '" + value + "'");
  return static_cast<int>(n);
}

std::string own_path() { return fs::read_symlink("/proc/self/exe").string(); }

fs::path own_directory() { return fs::path(own_path()).parent_path(); }

void check_task(const std::string& task) {
  if (std::string problem = check_task_text(task); !problem.empty())
    throw UsageError("the TASK '" + escaped_controls(task) + "' is refused: " + problem);
}

fs::path own_batch_worker() { return own_directory() / "tarq-batch"; }

bool long_lived_worker(const std::vector<std::string>& worker) {
  return worker.size() == 1 && worker[0] == own_batch_worker().string();
}

std::string library_of(const Options& o) {
  fs::path path = o.library.empty() ? own_directory() / TARQ_LIBRARY_FROM_HOST : fs::path(o.library);
  if (!fs::exists(path)) throw std::runtime_error("no problem library at " + path.string());
  return fs::absolute(path).lexically_normal().string();
}

}  // namespace tarq
