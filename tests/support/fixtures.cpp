/*
 * Supplies expected root lines, read from a fixture file and cut in two, and portion texts, built
 * from a task's text by the library's own functions.
 */
#include "fixtures.h"

#include <optional>
#include <stdexcept>

#include "process.h"
#include "tarq.h"

namespace tarq::test {

std::string small_task_roots() { return read_file(TARQ_FIXTURES_DIR "/small-task-roots.txt"); }

std::string small_task_portion_roots(int portion_number) {
  if (portion_number != 1 && portion_number != 2)
    throw std::invalid_argument("the small task has no portion " + std::to_string(portion_number));
  std::string roots = small_task_roots();
  std::size_t end_of_first = 0;
  // Each search starts just past the newline found before, so after eight rounds the offset is
  // where the ninth line, portion 2's first, begins.
  for (int line = 0; line < 8; ++line) end_of_first = roots.find('\n', end_of_first) + 1;
  return portion_number == 1 ? roots.substr(0, end_of_first) : roots.substr(end_of_first);
}

std::vector<std::string> portion_texts(const char* task_text) {
  TaskParams task;
  std::optional<GridCounts> grid;
  // The grid stays empty unless the read returns 8, and the next test looks at that before it
  // dereferences.
  if (read_task_text(task_text, task) == 8) grid = derive_grid(task);
  if (!grid || !portion_texts_fit(task, *grid)) throw std::invalid_argument(std::string("no portions in task ") + task_text);
  std::vector<std::string> texts;
  for (int n = 1; n <= grid->maxPortionNumber; ++n) {
    char text[kPortionTextCapacity];
    write_portion_text(text, task, *grid, n);
    texts.emplace_back(text);
  }
  return texts;
}

}  // namespace tarq::test
