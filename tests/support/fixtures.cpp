#include "fixtures.h"

#include <stdexcept>

#include "process.h"

namespace tarq::test {

std::string small_task_roots() { return read_file(TARQ_FIXTURES_DIR "/small-task-roots.txt"); }

std::string small_task_portion_roots(int portion_number) {
  if (portion_number != 1 && portion_number != 2)
    throw std::invalid_argument("the small task has no portion " + std::to_string(portion_number));
  std::string roots = small_task_roots();
  std::size_t end_of_first = 0;
  for (int line = 0; line < 8; ++line) end_of_first = roots.find('\n', end_of_first) + 1;
  return portion_number == 1 ? roots.substr(0, end_of_first) : roots.substr(end_of_first);
}

}  // namespace tarq::test
