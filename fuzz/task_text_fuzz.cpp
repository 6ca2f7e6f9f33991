// Task set-up up to its refusal: any text is read, checked against the limits
// of the grid derivation and, if taken, gives portion texts that fit their
// buffer and that the worker reads back as the same task, with a step above zero.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // a C string ends at its first NUL
  tarq::TaskParams task;
  if (tarq::read_task_text(text.c_str(), task) < 8) return 0;
  std::optional<tarq::GridCounts> grid = tarq::derive_grid(task);
  if (!grid || !tarq::portion_texts_fit(task, *grid)) return 0;

  for (int n : {1, grid->maxPortionNumber, 0, INT32_MIN, INT32_MAX}) {
    char portion_text[tarq::kPortionTextCapacity];
    int length = tarq::write_portion_text(portion_text, task, *grid, n);
    if (length < 0 || portion_text[length - 1] != '\n') std::abort();
    tarq::Portion read_back;
    int fields = tarq::read_portion_text(std::string_view(portion_text, static_cast<size_t>(length)), read_back);
    if (fields != 12 || !(read_back.task.step > 0) || read_back.task.cubesize != task.cubesize || read_back.n1 != grid->n1 ||
        read_back.n2 != grid->n2 || read_back.n3 != grid->n3 || read_back.n != n)
      std::abort();
  }
  return 0;
}
