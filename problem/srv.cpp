// tarq-srv: the problem library the host loads into its own process.
#include "srv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Module state, declared in tarq-srv.h: zero until the first task set-up, its only writer.
double a1, a2, b1, b2, c1, c2;
int cubesize;
int n1, n2, n3;
int maxPortionNumber;
int portionSize;
static double step;
// The texts of the task set up (of the zero task before any set-up).
static tarq::PortionTexts texts{tarq::TaskParams{}, tarq::GridCounts{}};

namespace {

[[noreturn]] void fail(const char* message) {
  std::fputs(message, stderr);
  std::exit(-1);
}

tarq::TaskParams current_task() { return tarq::TaskParams{a1, a2, b1, b2, c1, c2, step, cubesize}; }

tarq::GridCounts current_grid() { return tarq::GridCounts{n1, n2, n3, maxPortionNumber, portionSize}; }

// The whole text in one O_APPEND write (a second only after a short one), so
// that answers recorded at the same time by other threads or processes never
// interleave with it.
bool append_whole(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void write_current_portion_text(int portion_number, char (&out)[tarq::kPortionTextCapacity]) {
  // Set-up refused every task whose texts would not fit, so none is ever cut.
  texts.write(out, portion_number);
}

extern "C" {

void initialize(const char* task_text) {
  tarq::TaskParams task;
  if (task_text == nullptr || tarq::read_task_text(task_text, task) < 8) fail(kIncorrectArgumentsMessage);
  // Outside these limits the derivation would divide by zero or overflow.
  std::optional<tarq::GridCounts> grid = tarq::derive_grid(task);
  if (!grid || !tarq::portion_texts_fit(task, *grid)) fail(kIncorrectArgumentsMessage);

  a1 = task.a1, a2 = task.a2, b1 = task.b1, b2 = task.b2, c1 = task.c1, c2 = task.c2;
  step = task.step;
  cubesize = task.cubesize;
  n1 = grid->n1, n2 = grid->n2, n3 = grid->n3;
  maxPortionNumber = grid->maxPortionNumber;
  portionSize = grid->portionSize;
  texts = tarq::PortionTexts(current_task(), current_grid());

  std::printf("tarq> portion size (number of function calls): %d\n", portionSize);
  std::printf("tarq> number of portions: %d\n", maxPortionNumber);
  ::unlink(tarq::kResultFilePath);  // an absent or undeletable file is no failure
}

int getFirstPortionNumber() { return 1; }

int getLastPortionNumber() { return maxPortionNumber; }

int isFinished() { return 0; }

const char* getPortion(int portion_number) {
  // One text per thread, so that host threads may ask at the same time.
  thread_local char text[tarq::kPortionTextCapacity];
  write_current_portion_text(portion_number, text);
  return text;
}

double getPortionSizeGigaflop() { return static_cast<double>(portionSize) / 1000000; }

void addPortion(int /*portion_number*/, const char* answer_text) {
  if (answer_text == nullptr) fail(kIncorrectArgumentsMessage);
  int fd = ::open(tarq::kResultFilePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail(kCannotOpenResultMessage);
  bool written = append_whole(fd, answer_text, std::strlen(answer_text));
  if (::close(fd) != 0 || !written) fail(kCannotWriteResultMessage);
}

}  // extern "C"
